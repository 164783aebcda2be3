/*
 * Runs a relay on its own thread and talks to it over real loopback sockets: a TCP client writes
 * framed packets, a UDP socket plays the node they are addressed to, and what the node sends back
 * must return through TCP framed with its address. A test starts the relay before connecting,
 * since the port is known only after listening. Reads sit behind polls with a timeout, so a silent
 * relay fails a test instead of hanging it. Further tests cover the limits on pending bytes,
 * connection count, malformed input and loopback destinations.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/TcpTunnel.hpp"
#include "tools/TunnelRelay.hpp"

namespace kv {
namespace {

InetAddress ip(const char* text, unsigned port) { return InetAddress::fromIpString(text, port); }

// A relay on a random loopback port, run on its own thread, with a UDP
// socket standing in for a node behind it and a TCP client for the tunnel.
class TunnelRelayTest : public ::testing::Test {
protected:
    void startRelay(bool allowLoopback, size_t maxPending = TUNNEL_MAX_PENDING_BYTES) {
        relay.reset(new TunnelRelay(4, allowLoopback, maxPending));
        // Port 0 lets the kernel choose a free port; connectTunnel dials the number returned here.
        port = relay->listen(ip("127.0.0.1", 0));
        ASSERT_NE(port, 0u);
        loop = std::thread([this] { relay->run(); });
    }
    void TearDown() override {
        // The thread uses relay through this, so it must be joined before the members go away. It
        // is not joinable when startRelay failed before creating it.
        if (loop.joinable()) {
            relay->stop();
            loop.join();
        }
        for (int fd : {tcp, udp})
            if (fd >= 0) ::close(fd);
    }
    void connectTunnel() {
        tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        const InetAddress at = ip("127.0.0.1", port);
        ASSERT_EQ(::connect(tcp, at.asSockaddr(), at.sockaddrLength()), 0);
    }
    InetAddress openNode() {
        udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        const InetAddress any = ip("127.0.0.1", 0);
        EXPECT_EQ(::bind(udp, any.asSockaddr(), any.sockaddrLength()), 0);
        struct sockaddr_storage bound = {};
        // The bind asked for port 0, so the port actually assigned has to be read back.
        socklen_t len = sizeof(bound);
        ::getsockname(udp, reinterpret_cast<struct sockaddr*>(&bound), &len);
        return InetAddress(bound);
    }
    void sendAll(const std::string& bytes) {
        ASSERT_EQ(::send(tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Waits up to 2 s; "" on timeout.
    static std::string receive(int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return std::string();
        char buf[70000];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // True when the relay closed the tunnel connection within waitMs.
    bool closedByRelay(int waitMs = 2000) {
        struct pollfd p = {tcp, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) return false;
        char c;
        // A result of 0 is the end of the stream; a byte of data means the connection is still in
        // use and yields false.
        return ::recv(tcp, &c, 1, 0) == 0;
    }

    std::unique_ptr<TunnelRelay> relay;
    std::thread loop;
    unsigned port = 0;
    int tcp = -1, udp = -1;
};

TEST_F(TunnelRelayTest, CarriesFramedPacketsOutAndFramesTheAnswersWithTheirSender) {
    startRelay(true);
    const InetAddress node = openNode();
    connectTunnel();
    std::string out;
    appendTunnelHello(out);
    ASSERT_TRUE(appendTunnelPacket(out, node, "ping", 4));
    sendAll(out);

    struct sockaddr_storage from = {};
    socklen_t fromLen = sizeof(from);
    char buf[16];
    struct pollfd p = {udp, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    // The source address is the relay's own UDP socket, and answering to it is what leads back
    // into the tunnel.
    ASSERT_EQ(::recvfrom(udp, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(::sendto(udp, "pong!", 5, 0, reinterpret_cast<struct sockaddr*>(&from), fromLen), 5);

    std::string back = receive(tcp);
    InetAddress sender;
    std::string packet;
    EXPECT_EQ(readTunnelFrames(back, [&](const InetAddress& a, const uint8_t* d, unsigned n) {
                  sender = a;
                  packet.assign(reinterpret_cast<const char*>(d), n);
                  return true;
              }),
              TunnelRead::MORE);
    EXPECT_EQ(sender, node);
    EXPECT_EQ(packet, "pong!");
}

TEST_F(TunnelRelayTest, AConnectionThatDoesNotReadGetsNoMoreThanItsPendingBound) {
    // At 1400 payload bytes each, 46 datagrams (64400 bytes) fit under this bound even before
    // framing is counted.
    startRelay(true, 65536);
    const InetAddress node = openNode();
    connectTunnel();
    // The tunnel client keeps a small window and never reads.
    const int small = 4096;
    ::setsockopt(tcp, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string out;
    // This packet makes the relay send from its UDP socket, which tells the test where to aim the
    // flood.
    ASSERT_TRUE(appendTunnelPacket(out, node, "open", 4));
    sendAll(out);
    struct sockaddr_storage relayUdp = {};
    socklen_t len = sizeof(relayUdp);
    char buf[16];
    struct pollfd p = {udp, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    ASSERT_EQ(::recvfrom(udp, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&relayUdp), &len), 4);

    // Far more than the bound and the kernel's buffers together; bounded.
    const std::string datagram(1400, 'f');
    for (int i = 0; i < 20000 && relay->droppedDatagrams() == 0; ++i) {
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr*>(&relayUdp), len);
        // The pause lets the relay's thread drain its UDP socket, so datagrams reach its pending
        // bound rather than being lost in the kernel.
        if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(relay->droppedDatagrams(), 0u);
}

TEST_F(TunnelRelayTest, DropsAConnectionThatSendsSomethingOtherThanFrames) {
    startRelay(true);
    struct Row {
        const char* label;
        // The second row needs an explicit length because it contains a zero byte: 3 bytes, a
        // 2-byte length of 8, then 8 bytes make 13.
        std::string bytes;
    } rows[] = {
        {"not a record header", std::string("GET / HTTP/1.1\r\n\r\n")},
        {"an unknown address type", std::string("\x17\x03\x03\x00\x08\x05xxxxxxx", 13)},
    };
    // One relay serves both rows, so the second also shows that it goes on accepting after
    // dropping a connection.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        connectTunnel();
        sendAll(r.bytes);
        EXPECT_TRUE(closedByRelay());
        ::close(tcp);
        tcp = -1;
    }
}

TEST_F(TunnelRelayTest, RefusesConnectionsPastItsLimit) {
    startRelay(true);  // room for 4
    std::vector<int> kept;
    for (int i = 0; i < 4; ++i) {
        connectTunnel();
        kept.push_back(tcp);
    }
    // The kernel completes the handshake for the listening socket, so connect succeeds and the
    // refusal shows up as a close afterwards.
    connectTunnel();
    EXPECT_TRUE(closedByRelay()) << "the fifth connection must be closed";
    ::close(tcp);
    // The fourth becomes tcp again for closedByRelay and TearDown, and leaves kept so that it is
    // not closed twice.
    tcp = kept.back();
    kept.pop_back();
    EXPECT_FALSE(closedByRelay(100)) << "the fourth stays";
    for (int fd : kept) ::close(fd);
}

TEST_F(TunnelRelayTest, NeverSendsToLoopbackUnlessAllowed) {
    startRelay(false);
    const InetAddress node = openNode();
    connectTunnel();
    std::string out;
    ASSERT_TRUE(appendTunnelPacket(out, node, "ping", 4));
    sendAll(out);
    struct pollfd p = {udp, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "a packet to loopback went out";
    EXPECT_FALSE(closedByRelay(100)) << "the connection itself stays";
}

}  // namespace
}  // namespace kv
