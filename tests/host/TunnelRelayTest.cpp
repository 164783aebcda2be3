#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/TcpTunnel.hpp"
#include "tools/TunnelRelay.hpp"

namespace kv {
namespace {

InetAddress ip(const char* text, unsigned port) { return InetAddress::fromIpString(text, port); }

// Something the relay takes for a protocol packet: a whole packet's length
// (the relay reads no further than the length and the fragment byte).
std::string protocolPacket(const std::string& tag, size_t length = PACKET_MIN_LENGTH) {
    std::string p(length, '\0');
    p.replace(0, std::min(tag.size(), length), tag.substr(0, length));
    return p;
}

TEST(RelayDestinationsTest, RefusesWhatPointsIntoTheHostOrItsNetworks) {
    const std::vector<InetAddress> own = {ip("203.0.113.5", 0), ip("198.51.100.255", 0), ip("10.1.2.3", 0),
                                          ip("2001:db8::5", 0)};
    struct Row {
        const char* label;
        const char* address;
        unsigned port;
        bool strict;   // default options
        bool lenient;  // private and loopback allowed
    } rows[] = {
        {"a global address", "192.0.2.7", 9993, true, true},
        {"a global IPv6 address", "2001:db8::7", 9993, true, true},
        {"port 0", "192.0.2.7", 0, false, false},
        {"the host's own address", "203.0.113.5", 9993, false, false},
        {"the host's own IPv6 address", "2001:db8::5", 9993, false, false},
        {"an interface's broadcast address", "198.51.100.255", 9993, false, false},
        {"an own address in a private range", "10.1.2.3", 9993, false, false},
        {"a private range 10/8", "10.9.9.9", 9993, false, true},
        {"a private range 172.16/12", "172.31.0.1", 9993, false, true},
        {"a private range 192.168/16", "192.168.1.1", 9993, false, true},
        {"the shared range 100.64/10", "100.64.0.1", 9993, false, true},
        {"a unique local IPv6 address", "fd00::1", 9993, false, true},
        {"loopback", "127.0.0.1", 9993, false, true},
        {"IPv6 loopback", "::1", 9993, false, true},
        {"link-local", "169.254.1.1", 9993, false, false},
        {"multicast", "224.0.0.1", 9993, false, false},
        {"unspecified", "0.0.0.0", 9993, false, false},
        {"limited broadcast", "255.255.255.255", 9993, false, false},
    };
    RelayDestinations strict(false, false), lenient(true, true);
    strict.setOwnAddresses(own);
    lenient.setOwnAddresses(own);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(strict.allows(ip(r.address, r.port)), r.strict);
        EXPECT_EQ(lenient.allows(ip(r.address, r.port)), r.lenient);
    }
}

TEST(RelayDestinationsTest, ReadsTheHostsInterfaceAddressesAndRefusesThemEvenWithPrivateAllowed) {
    RelayDestinations d(true, false);
    d.readOwnAddresses();
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    unsigned checked = 0;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
        InetAddress a(i->ifa_addr);
        const AddressScope scope = a.addressScope();
        if (scope == IP_SCOPE_LOOPBACK || scope == IP_SCOPE_LINK_LOCAL) continue;
        a.setPort(9993);
        SCOPED_TRACE(a.toString());
        EXPECT_FALSE(d.allows(a));
        ++checked;
    }
    ::freeifaddrs(list);
    if (checked == 0) GTEST_SKIP() << "this host has no address beyond loopback and link-local";
}

// A relay on a random loopback port, run on its own thread with a clock the
// test moves, a UDP socket standing in for a node behind it and TCP clients
// for the tunnel.
class TunnelRelayTest : public ::testing::Test {
protected:
    void startRelay(TunnelRelayLimits limits = TunnelRelayLimits()) {
        limits.allowLoopback = true;
        relay.reset(new TunnelRelay(limits, [this] { return clock.load(); }));
        port = relay->listen(ip("127.0.0.1", 0));
        ASSERT_NE(port, 0u);
        loop = std::thread([this] { relay->run(); });
    }
    void TearDown() override {
        if (loop.joinable()) {
            relay->stop();
            loop.join();
        }
        for (int fd : clients) ::close(fd);
        if (udp >= 0) ::close(udp);
    }
    // A new tunnel client from the given loopback address; -1 on failure.
    int connectTunnel(const char* from = "127.0.0.1") {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const InetAddress local = ip(from, 0), at = ip("127.0.0.1", port);
        EXPECT_EQ(::bind(fd, local.asSockaddr(), local.sockaddrLength()), 0);
        EXPECT_EQ(::connect(fd, at.asSockaddr(), at.sockaddrLength()), 0);
        clients.push_back(fd);
        return fd;
    }
    int greetedTunnel(const char* from = "127.0.0.1") {
        const int fd = connectTunnel(from);
        std::string hello;
        appendTunnelHello(hello);
        sendAll(fd, hello);
        return fd;
    }
    InetAddress openNode() {
        udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        const InetAddress any = ip("127.0.0.1", 0);
        EXPECT_EQ(::bind(udp, any.asSockaddr(), any.sockaddrLength()), 0);
        struct sockaddr_storage bound = {};
        socklen_t len = sizeof(bound);
        ::getsockname(udp, reinterpret_cast<struct sockaddr*>(&bound), &len);
        return InetAddress(bound);
    }
    static void sendAll(int fd, const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    static void sendPacket(int fd, const InetAddress& to, const std::string& packet) {
        std::string frame;
        ASSERT_TRUE(appendTunnelPacket(frame, to, packet.data(), unsigned(packet.size())));
        sendAll(fd, frame);
    }
    // What the node receives within waitMs, with the relay's address; "" on timeout.
    std::string nodeReceives(InetAddress* from = nullptr, int waitMs = 2000) {
        struct pollfd p = {udp, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) return std::string();
        char buf[70000];
        struct sockaddr_storage f = {};
        socklen_t len = sizeof(f);
        const ssize_t n = ::recvfrom(udp, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&f), &len);
        if (from) *from = InetAddress(f);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // True when the relay closed the connection within waitMs; reads (and
    // discards) whatever was queued before the end.
    static bool closedByRelay(int fd, int waitMs = 2000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            struct pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) != 1) return false;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return true;
        }
    }
    void waitForConnections(unsigned n) {
        for (int i = 0; i < 2000 && relay->connectionCount() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(relay->connectionCount(), n);
    }
    // The relay may still be taking datagrams queued in its socket or moving
    // bytes into the kernel after a flood; each send it makes restarts a
    // connection's stall clock. Waits until nothing moved for 300 ms (5 s
    // at most) before the clock is moved.
    void waitUntilSettled() {
        size_t pending = relay->pendingBytes();
        uint64_t dropped = relay->droppedDatagrams();
        for (int i = 0, still = 0; i < 50 && still < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const size_t p = relay->pendingBytes();
            const uint64_t d = relay->droppedDatagrams();
            still = p == pending && d == dropped ? still + 1 : 0;
            pending = p;
            dropped = d;
        }
    }
    // A hello sent is not yet a hello taken: until the loop reads it, the
    // connection is the one a newcomer past the total replaces.
    void waitForGreeted(unsigned n) {
        for (int i = 0; i < 2000 && relay->greetedCount() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(relay->greetedCount(), n);
    }
    // Moves the relay's clock and lets its loop look at it.
    void advance(uint64_t ms) {
        clock += ms;
        relay->wake();
    }

    std::atomic<uint64_t> clock{1000000};
    std::unique_ptr<TunnelRelay> relay;
    std::thread loop;
    unsigned port = 0;
    std::vector<int> clients;
    int udp = -1;
};

TEST_F(TunnelRelayTest, CarriesFramedPacketsOutAndFramesTheAnswersWithTheirSender) {
    startRelay();
    const InetAddress node = openNode();
    const int tcp = greetedTunnel();
    const std::string ping = protocolPacket("ping");
    sendPacket(tcp, node, ping);

    InetAddress relayUdp;
    ASSERT_EQ(nodeReceives(&relayUdp), ping);
    const std::string pong = protocolPacket("pong!", 40);
    ASSERT_EQ(::sendto(udp, pong.data(), pong.size(), 0, relayUdp.asSockaddr(), relayUdp.sockaddrLength()),
              ssize_t(pong.size()));

    struct pollfd p = {tcp, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    char buf[256];
    const ssize_t n = ::recv(tcp, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    std::string back(buf, size_t(n));
    InetAddress sender;
    std::string packet;
    EXPECT_EQ(readTunnelFrames(back, [&](const InetAddress& a, const uint8_t* d, unsigned len) {
                  sender = a;
                  packet.assign(reinterpret_cast<const char*>(d), len);
                  return true;
              }),
              TunnelRead::MORE);
    EXPECT_EQ(sender, node);
    EXPECT_EQ(packet, pong);
}

TEST_F(TunnelRelayTest, OnlyProtocolPacketsToAllowedPlacesGoOut) {
    startRelay();
    const InetAddress node = openNode();
    const int tcp = greetedTunnel();
    struct Row {
        const char* label;
        std::string packet;
        InetAddress to;
        bool goesOut;
    } rows[] = {
        {"a 16-byte packet, too short for any header", protocolPacket("a", 16), node, false},
        {"a 27-byte packet that is no fragment", protocolPacket("b", 27), node, false},
        {"a fragment of 17 bytes", [] {
             std::string f = protocolPacket("c", 17);
             f[13] = char(FRAGMENT_INDICATOR);
             return f;
         }(), node, true},
        {"a private destination", protocolPacket("d"), ip("10.0.0.1", node.port()), false},
        {"a whole packet", protocolPacket("e"), node, true},
    };
    uint64_t refused = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        sendPacket(tcp, r.to, r.packet);
        // A marker that goes out shows the row before it was handled.
        const std::string marker = protocolPacket("marker");
        sendPacket(tcp, node, marker);
        if (r.goesOut) {
            EXPECT_EQ(nodeReceives(), r.packet);
        }
        EXPECT_EQ(nodeReceives(), marker);
        if (!r.goesOut) ++refused;
        EXPECT_EQ(relay->refusedPackets(), refused);
    }
    EXPECT_FALSE(closedByRelay(tcp, 100)) << "refused packets do not end the connection";
}

TEST_F(TunnelRelayTest, DropsAConnectionThatIsNoTunnelClient) {
    startRelay();
    const InetAddress node = openNode();
    std::string hello, packet, oversized;
    appendTunnelHello(hello);
    appendTunnelPacket(packet, node, protocolPacket("x").data(), PACKET_MIN_LENGTH);
    // A header announcing a frame longer than any protocol packet.
    oversized = std::string("\x17\x03\x03\xff\xff\x04", 6);
    struct Row {
        const char* label;
        std::string bytes;
    } rows[] = {
        {"not a record header", "GET / HTTP/1.1\r\n\r\n"},
        {"a packet frame before the hello", packet},
        {"a hello of the wrong length", std::string("\x17\x03\x03\x00\x05\x01\x01\x00\x00\x00", 10)},
        {"an unknown address type after the hello", hello + std::string("\x17\x03\x03\x00\x08\x05xxxxxxx", 13)},
        {"a frame longer than a protocol packet", hello + oversized},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const int tcp = connectTunnel();
        sendAll(tcp, r.bytes);
        EXPECT_TRUE(closedByRelay(tcp));
    }
    EXPECT_EQ(nodeReceives(nullptr, 100), "") << "nothing went out";
}

TEST_F(TunnelRelayTest, RefusesConnectionsPastItsLimitAndPastAClientsShare) {
    TunnelRelayLimits limits;
    limits.maxConnections = 4;
    limits.perClient = 2;
    startRelay(limits);
    const int first = greetedTunnel("127.0.0.1");
    (void)greetedTunnel("127.0.0.1");
    EXPECT_TRUE(closedByRelay(connectTunnel("127.0.0.1"))) << "a third from one client";
    EXPECT_FALSE(closedByRelay(first, 100)) << "the client keeps its share";
    (void)greetedTunnel("127.0.0.2");
    const int fourth = greetedTunnel("127.0.0.3");
    waitForConnections(4);
    waitForGreeted(4);
    EXPECT_TRUE(closedByRelay(connectTunnel("127.0.0.4"))) << "the fifth connection overall";
    EXPECT_FALSE(closedByRelay(fourth, 100)) << "the fourth stays";

    ::close(first);
    clients.erase(clients.begin());
    waitForConnections(3);
    EXPECT_FALSE(closedByRelay(connectTunnel("127.0.0.1"), 100)) << "a closed connection gives its slot back";
}

TEST_F(TunnelRelayTest, AtItsLimitANewConnectionTakesTheOldestSilentOnesPlace) {
    TunnelRelayLimits limits;
    limits.maxConnections = 3;
    startRelay(limits);
    const InetAddress node = openNode();
    const int greeted = greetedTunnel();
    sendPacket(greeted, node, protocolPacket("here"));
    ASSERT_EQ(nodeReceives(), protocolPacket("here")) << "the hello was taken";
    const int silentOld = connectTunnel();
    waitForConnections(2);
    advance(1);  // the later silent one is younger
    const int silentNew = connectTunnel();
    waitForConnections(3);

    const int newcomer = connectTunnel("127.0.0.2");
    EXPECT_TRUE(closedByRelay(silentOld)) << "the oldest silent connection makes room";
    EXPECT_FALSE(closedByRelay(silentNew, 100));
    EXPECT_FALSE(closedByRelay(greeted, 100)) << "a greeted connection is never displaced";
    EXPECT_FALSE(closedByRelay(newcomer, 100));
}

TEST_F(TunnelRelayTest, NeverSendsToLoopbackUnlessAllowed) {
    relay.reset(new TunnelRelay(TunnelRelayLimits()));  // loopback not allowed
    port = relay->listen(ip("127.0.0.1", 0));
    ASSERT_NE(port, 0u);
    loop = std::thread([this] { relay->run(); });
    const InetAddress node = openNode();
    const int tcp = greetedTunnel();
    sendPacket(tcp, node, protocolPacket("ping"));
    EXPECT_EQ(nodeReceives(nullptr, 300), "") << "a packet to loopback went out";
    EXPECT_FALSE(closedByRelay(tcp, 100)) << "the connection itself stays";
}

// Every way of holding a slot without using it ends in a close once its
// time is up, and not a millisecond before.
TEST_F(TunnelRelayTest, ClosesConnectionsThatAreIdleOrTooSlow) {
    const TunnelRelayLimits limits;
    std::string hello;
    appendTunnelHello(hello);
    std::string halfFrame;
    appendTunnelPacket(halfFrame, ip("127.0.0.1", 1), protocolPacket("slow").data(), PACKET_MIN_LENGTH);
    halfFrame.resize(halfFrame.size() / 2);
    struct Row {
        const char* label;
        std::string sent;
        uint64_t closesAfterMs;
    } rows[] = {
        {"connected and silent", "", limits.helloTimeoutMs},
        {"a hello that never ends", hello.substr(0, 3), limits.frameTimeoutMs},
        {"a frame that never ends", hello + halfFrame, limits.frameTimeoutMs},
        {"greeted and then silent", hello, limits.idleTimeoutMs},
    };
    startRelay(limits);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const int tcp = connectTunnel();
        if (!r.sent.empty()) sendAll(tcp, r.sent);
        for (int i = 0; i < 200 && relay->connectionCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the bytes reach the relay
        advance(r.closesAfterMs - 1);
        EXPECT_FALSE(closedByRelay(tcp, 400)) << "closed early";
        advance(1);
        EXPECT_TRUE(closedByRelay(tcp));
        for (int i = 0; i < 200 && relay->connectionCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(TunnelRelayTest, ABusyStreamThatEndsEachWriteInsideAFrameIsNotSlow) {
    const TunnelRelayLimits limits;
    startRelay(limits);
    const InetAddress node = openNode();
    const int tcp = greetedTunnel();
    std::string frames;
    for (int i = 0; i < 3; ++i) appendTunnelPacket(frames, node, protocolPacket("busy").data(), PACKET_MIN_LENGTH);
    // Each write finishes the frame the last one began and begins another;
    // together they span several frame timeouts.
    const size_t frame = frames.size() / 3;
    sendAll(tcp, frames.substr(0, frame / 2));
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        advance(limits.frameTimeoutMs / 2);
        sendAll(tcp, frames.substr(frame / 2, frame));
        EXPECT_EQ(nodeReceives(), protocolPacket("busy"));
    }
    EXPECT_FALSE(closedByRelay(tcp, 400));
}

TEST_F(TunnelRelayTest, AConnectionThatDoesNotReadHoldsNoMoreThanItsBoundAndIsClosedWhenStalled) {
    TunnelRelayLimits limits;
    limits.maxPending = 65536;
    startRelay(limits);
    const InetAddress node = openNode();
    // The tunnel client keeps a small window and never reads.
    const int tcp = connectTunnel();
    const int small = 4096;
    ::setsockopt(tcp, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string hello;
    appendTunnelHello(hello);
    sendAll(tcp, hello);
    sendPacket(tcp, node, protocolPacket("open"));
    InetAddress relayUdp;
    ASSERT_EQ(nodeReceives(&relayUdp), protocolPacket("open"));

    // Far more than the bound and the kernel's buffers together, until the
    // relay has been dropping for a while; bounded.
    const std::string datagram(1400, 'f');
    for (int i = 0; i < 20000 && relay->droppedDatagrams() < 500; ++i) {
        ::sendto(udp, datagram.data(), datagram.size(), 0, relayUdp.asSockaddr(), relayUdp.sockaddrLength());
        if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waitUntilSettled();
    EXPECT_GT(relay->droppedDatagrams(), 0u);
    EXPECT_LE(relay->pendingBytes(), limits.maxPending);

    advance(limits.stallTimeoutMs - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(relay->connectionCount(), 1u) << "closed before its stall timeout";
    advance(1);
    // Reading now would be taking something: wait for the count instead.
    for (int i = 0; i < 2000 && relay->connectionCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(relay->connectionCount(), 0u);
    EXPECT_EQ(relay->pendingBytes(), 0u) << "a closed connection's frames are let go";
}

TEST_F(TunnelRelayTest, NonReadingConnectionsTogetherHoldNoMoreThanTheTotalBound) {
    TunnelRelayLimits limits;
    limits.maxPending = 65536;
    limits.totalPending = 100000;  // less than two connections' worth
    startRelay(limits);
    const InetAddress node = openNode();
    std::vector<InetAddress> relaySockets;
    for (int c = 0; c < 3; ++c) {
        const int tcp = connectTunnel();
        std::string hello;
        appendTunnelHello(hello);
        sendAll(tcp, hello);
        sendPacket(tcp, node, protocolPacket("open"));
        InetAddress at;
        ASSERT_EQ(nodeReceives(&at), protocolPacket("open"));
        relaySockets.push_back(at);
    }
    const std::string datagram(1400, 'f');
    for (int i = 0; i < 6000; ++i) {
        const InetAddress& to = relaySockets[size_t(i) % relaySockets.size()];
        ::sendto(udp, datagram.data(), datagram.size(), 0, to.asSockaddr(), to.sockaddrLength());
        if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The relay may still be reading the flood from its sockets.
    for (int i = 0; i < 400 && relay->pendingBytes() <= limits.maxPending; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(relay->pendingBytes(), limits.totalPending);
    EXPECT_GT(relay->pendingBytes(), limits.maxPending) << "more than one connection holds frames";
}

}  // namespace
}  // namespace kv
