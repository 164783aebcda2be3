// The UDP relays (a UDP forward's flows, a SOCKS5 UDP association) with
// this host's loopback standing in for the network: the relays take the
// network's sockets from an opener, here the kernel's, so what is tested
// is their own bookkeeping: flows, bounds, the address check, hang-ups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/DatagramForward.hpp"
#include "cli/Socks5Proxy.hpp"
#include "tests/cli/FrontEndTestTools.hpp"
#include "tests/cli/LoopThread.hpp"

namespace kv {
namespace test {
namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class DatagramForwardTest : public ::testing::Test {
protected:
    // A forward from a loopback front socket to `service` on loopback.
    void start(uint16_t service, const DatagramLimits& limits) {
        int error = 0;
        const SocketAddress at = loopback(0);
        std::unique_ptr<UdpSocket> front = openHostDatagram(AF_INET, &at, nullptr, error);
        ASSERT_TRUE(front) << std::strerror(error);
        front_ = front->local();
        const SocketAddress to = loopback(service);
        forward_.reset(new DatagramForward(
            loop_.loop, std::move(front), [to](int& e) { return openHostDatagram(AF_INET, nullptr, &to, e); },
            "the service", limits, log_.file, [this] { lost_ = true; }));
        loop_.tick = [this] { forward_->tick(steadyMs()); };
        loop_.start();
    }
    void TearDown() override {
        loop_.join();
        forward_.reset();
    }

    LoopThread loop_;
    Log log_;
    std::unique_ptr<DatagramForward> forward_;
    SocketAddress front_;
    std::atomic<bool> lost_{false};
};

TEST_F(DatagramForwardTest, EachSourceGetsItsOwnAnswersAndIdleFlowsEnd) {
    UdpEcho service(0, "echo:");
    DatagramLimits limits;
    limits.idleMs = 300;
    start(service.port(), limits);
    Udp a, b;
    for (int round = 0; round < 3; ++round) {
        const std::string ra = "a" + std::to_string(round), rb = "b" + std::to_string(round);
        a.sendTo(ra, front_);
        b.sendTo(rb, front_);
        EXPECT_EQ(a.receive(), "echo:" + ra);
        EXPECT_EQ(b.receive(), "echo:" + rb);
    }
    // Datagram boundaries are kept, the largest one included.
    const std::string big(DATAGRAM_MAX_BYTES - 5, 'x');
    a.sendTo(big, front_);
    EXPECT_EQ(a.receive(), "echo:" + big);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // past the idle time
    loop_.join();
    EXPECT_EQ(forward_->flows(), 0u) << "idle flows were kept";
    EXPECT_FALSE(lost_);
}

TEST_F(DatagramForwardTest, AServiceThatIsDownDropsDatagramsSaysSoOnceAndIsServedOnceUp) {
    const uint16_t port = unusedUdpPort();
    start(port, DatagramLimits());
    Udp client;
    for (int i = 0; i < 5; ++i) {
        client.sendTo("anyone?", front_);
        EXPECT_EQ(client.receive(150), "");
    }
    UdpEcho service(port, "up:");
    std::string answer;
    for (int i = 0; i < 20 && answer.empty(); ++i) {
        client.sendTo("now", front_);
        answer = client.receive(200);
    }
    EXPECT_EQ(answer, "up:now");
    loop_.join();
    const std::string log = log_.text();
    EXPECT_EQ(count(log, "does not answer"), 1u) << log;
    EXPECT_EQ(count(log, "answers again"), 1u) << log;
    EXPECT_GT(forward_->unanswered(), 0u);
}

TEST_F(DatagramForwardTest, AFloodOfSourcesStaysAtTheBoundAndKnownSourcesAreStillServed) {
    UdpEcho service;
    DatagramLimits limits;
    limits.maxFlows = 8;
    start(service.port(), limits);
    Udp known;
    known.sendTo("first", front_);
    ASSERT_EQ(known.receive(), "first");
    std::vector<std::unique_ptr<Udp>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.emplace_back(new Udp);
        flood.back()->sendTo("flood", front_);
    }
    known.sendTo("still", front_);
    EXPECT_EQ(known.receive(), "still");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int answered = 0;
    for (auto& u : flood) answered += u->receive(10).empty() ? 0 : 1;
    EXPECT_EQ(answered, 7) << "the bound leaves room for 7 more sources";
    loop_.join();
    EXPECT_EQ(forward_->flows(), 8u);
    EXPECT_EQ(forward_->refusedAtLimit(), 33u);
}

TEST_F(DatagramForwardTest, FlowsThatCannotBeOpenedAreDroppedAndSaidOnce) {
    int error = 0;
    const SocketAddress at = loopback(0);
    std::unique_ptr<UdpSocket> front = openHostDatagram(AF_INET, &at, nullptr, error);
    ASSERT_TRUE(front);
    front_ = front->local();
    forward_.reset(new DatagramForward(
        loop_.loop, std::move(front),
        [](int& e) -> std::unique_ptr<UdpSocket> {
            e = ENOENT;  // as when the network's port is not up
            return nullptr;
        },
        "nowhere", DatagramLimits(), log_.file, nullptr));
    loop_.start();
    std::vector<std::unique_ptr<Udp>> sources;
    for (int i = 0; i < 5; ++i) {
        sources.emplace_back(new Udp);
        sources.back()->sendTo("x", front_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    loop_.join();
    EXPECT_EQ(forward_->unopened(), 5u);
    EXPECT_EQ(forward_->flows(), 0u);
    EXPECT_EQ(count(log_.text(), "cannot open a socket"), 1u) << log_.text();
}

// The proxy's UDP ASSOCIATE, its "network" being loopback.
class AssociationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Socks5ProxyConfig c;
        c.listen.sin_family = AF_INET;
        c.listen.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c.ranges = {Ipv4Range{0x7f000000u, 0xff000000u}};
        c.networkDatagrams = openHostDatagram;
        c.maxAssociations = 2;
        c.log = log_.file;
        proxy_.reset(new Socks5Proxy(loop_.loop, c));
        loop_.tick = [this] { proxy_->tick(steadyMs()); };
        loop_.start();
    }
    void TearDown() override {
        loop_.join();
        proxy_.reset();
    }
    // A control connection that asked for UDP ASSOCIATE, saying the client
    // will send from `port` (0: not known); the reply in `reply`.
    int associate(uint16_t port, std::string& reply) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const SocketAddress to = loopback(proxy_->port());
        EXPECT_EQ(connect(fd, to.get(), to.length), 0);
        const std::string request = std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00", 11) +
                                    std::string{char(port >> 8), char(port & 0xff)};
        EXPECT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
        reply.clear();
        char buf[64];
        while (reply.size() < 12) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 3000) != 1) break;
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            reply.append(buf, size_t(n));
        }
        return fd;
    }
    // The relay's address out of a successful reply.
    static SocketAddress relayOf(const std::string& reply) {
        EXPECT_EQ(reply.substr(0, 6), std::string("\x05\x00\x05\x00\x00\x01", 6));
        Socks5Address bound;
        EXPECT_GT(readSocks5Address(reinterpret_cast<const uint8_t*>(reply.data()) + 5, reply.size() - 5, bound), 0);
        return SocketAddress::ofSocks5(bound);
    }
    static std::string to(uint16_t port, const std::string& payload, int frag = 0) {
        return std::string{0, 0, char(frag), 1, 127, 0, 0, 1, char(port >> 8), char(port & 0xff)} + payload;
    }

    LoopThread loop_;
    Log log_;
    std::unique_ptr<Socks5Proxy> proxy_;
};

TEST_F(AssociationTest, RelaysBothWaysWithTheHeaderAndTakesOnlyTheClientsDatagrams) {
    UdpEcho service(0, "re:");
    std::string reply;
    const int control = associate(0, reply);
    const SocketAddress relay = relayOf(reply);
    // From another host before the client's port is known: dropped, and
    // that host's port is not learnt as the client's.
    Udp stranger("127.0.0.2");
    stranger.sendTo(to(service.port(), "from elsewhere"), relay);
    Udp client;
    client.sendTo(to(service.port(), "hello"), relay);
    EXPECT_EQ(client.receive(), to(service.port(), "re:hello")) << "the answer is led by its source";
    // The port is known now: another port on the client's host is dropped,
    // as are fragments and datagrams with no whole header.
    Udp samehost;
    samehost.sendTo(to(service.port(), "other port"), relay);
    client.sendTo(to(service.port(), "a fragment", 1), relay);
    client.sendTo(std::string("\x00\x00\x00\x01\x7f", 5), relay);
    client.sendTo(to(service.port(), "again"), relay);
    EXPECT_EQ(client.receive(), to(service.port(), "re:again"));
    EXPECT_EQ(stranger.receive(100), "");
    EXPECT_EQ(samehost.receive(100), "");
    EXPECT_EQ(service.received(), 2) << "a datagram that is not the client's went on";
    // Outside the network's addresses: dropped, and said once.
    client.sendTo(std::string{0, 0, 0, 1, 10, 9, 9, 9, 0, 53} + "q", relay);
    client.sendTo(std::string{0, 0, 0, 1, 10, 9, 9, 9, 0, 53} + "q", relay);
    client.sendTo(to(service.port(), "last"), relay);
    EXPECT_EQ(client.receive(), to(service.port(), "re:last"));
    close(control);
    loop_.join();
    EXPECT_EQ(count(log_.text(), "outside the network"), 1u) << log_.text();
}

TEST_F(AssociationTest, TheClientsSaidPortIsTheOnlyOneTaken) {
    UdpEcho service;
    Udp client, other;
    std::string reply;
    const int control = associate(client.port(), reply);
    const SocketAddress relay = relayOf(reply);
    other.sendTo(to(service.port(), "first in"), relay);
    client.sendTo(to(service.port(), "mine"), relay);
    EXPECT_EQ(client.receive(), to(service.port(), "mine"));
    EXPECT_EQ(other.receive(100), "");
    EXPECT_EQ(service.received(), 1);
    close(control);
}

TEST_F(AssociationTest, EndsWithItsControlConnectionAndHoldsNoMoreThanItsBound) {
    UdpEcho service;
    std::string reply;
    const int first = associate(0, reply);
    const SocketAddress relay = relayOf(reply);
    const int second = associate(0, reply);
    relayOf(reply);
    const int third = associate(0, reply);
    EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x05\x01", 4)) << "a third association beyond the bound of 2";
    close(third);
    close(first);
    // Its relay socket goes: a connected client hears that nobody listens.
    Udp client;
    ASSERT_EQ(connect(client.fd, relay.get(), relay.length), 0);
    bool refused = false;
    for (int i = 0; i < 20 && !refused; ++i) {
        const std::string d = to(service.port(), "late");
        send(client.fd, d.data(), d.size(), 0);
        char c;
        struct pollfd p = {client.fd, POLLIN, 0};
        refused = poll(&p, 1, 100) == 1 && recv(client.fd, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
    }
    EXPECT_TRUE(refused) << "the relay outlived its control connection";
    // Room again for one more.
    const int fourth = associate(0, reply);
    relayOf(reply);
    close(second);
    close(fourth);
}

}  // namespace
}  // namespace test
}  // namespace kv
