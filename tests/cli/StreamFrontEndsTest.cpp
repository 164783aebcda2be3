// The SOCKS5 proxy and the port forwards over two ports wired back to back
// in this process: the proxy and the forwards serve port A's side, the
// servers and clients "on the network" use port B through the client
// library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/PortForward.hpp"
#include "cli/Socks5Proxy.hpp"
#include "netcon/NetconRpcProtocol.h"
#include "netcon/client/kvnc_client.h"
#include "tests/cli/FrontEndTestTools.hpp"
#include "tests/cli/LoopThread.hpp"
#include "tests/cli/TestPattern.hpp"
#include "tests/netcon/PortPair.hpp"

namespace kv {
namespace test {
namespace {

struct sockaddr_in addressOf(const std::string& ip, uint16_t port) {
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return sa;
}

uint32_t ipv4Of(const std::string& ip) { return ntohl(addressOf(ip, 0).sin_addr.s_addr); }

bool writeAll(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Up to `want` bytes, or to end of stream, within `ms`.
std::string readSome(int fd, size_t want, int ms = 10000) {
    std::string out;
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        const ssize_t n = recv(fd, buf, std::min(sizeof(buf), want - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// True once the peer closed fd (end of stream or reset) within `ms`.
bool closedByPeer(int fd, int ms = 5000) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Sends `data` and reads back as many bytes: the echo's copy.
std::string roundTrip(int fd, const std::string& data) {
    std::string echoed;
    std::thread reader([&] { echoed = readSome(fd, data.size()); });
    EXPECT_TRUE(writeAll(fd, data));
    reader.join();
    return echoed;
}

void echoConnection(int fd) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0 || !writeAll(fd, std::string(buf, size_t(n)))) break;
    }
}

// An echo server on port B of the pair (the network's side).
class NetworkEcho {
public:
    NetworkEcho(uint64_t nwid, uint16_t port) : listener_(kvnc_listen(nwid, port, 16)) {
        EXPECT_GE(listener_, 0) << std::strerror(errno);
        acceptor_ = std::thread([this] {
            while (!stop_) {
                const int fd = kvnc_accept(listener_, 100);
                if (fd < 0) continue;
                workers_.emplace_back([fd] {
                    echoConnection(fd);
                    kvnc_close(fd);
                });
            }
        });
    }
    ~NetworkEcho() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& w : workers_) w.join();
        kvnc_close(listener_);
    }

private:
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // touched by the acceptor only, until joined
};

// A UDP echo on port B of the pair: each datagram goes back to its source.
class NetworkUdpEcho {
public:
    NetworkUdpEcho(uint64_t nwid, uint16_t port, int family = AF_INET) {
        struct sockaddr_in at = addressOf("0.0.0.0", port);
        struct sockaddr_in6 at6;
        std::memset(&at6, 0, sizeof(at6));
        at6.sin6_family = AF_INET6;
        at6.sin6_port = htons(port);
        fd_ = family == AF_INET6
                  ? kvnc_udp_open(nwid, AF_INET6, reinterpret_cast<struct sockaddr*>(&at6), sizeof(at6))
                  : kvnc_udp_open(nwid, AF_INET, reinterpret_cast<struct sockaddr*>(&at), sizeof(at));
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        thread_ = std::thread([this] {
            char buf[65536];
            while (!stop_ && fd_ >= 0) {
                struct sockaddr_storage from;
                socklen_t len = sizeof(from);
                const ssize_t n = kvnc_udp_recvfrom(fd_, buf, sizeof(buf), reinterpret_cast<struct sockaddr*>(&from),
                                                    &len, 100);
                if (n >= 0) kvnc_udp_sendto(fd_, buf, size_t(n), reinterpret_cast<struct sockaddr*>(&from), len);
            }
        });
    }
    ~NetworkUdpEcho() {
        stop_ = true;
        thread_.join();
        kvnc_close(fd_);
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An echo server on this host's loopback (a local service).
class LocalEcho {
public:
    explicit LocalEcho(uint16_t port = 0) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in at = addressOf("127.0.0.1", port);
        EXPECT_EQ(bind(listener_, reinterpret_cast<struct sockaddr*>(&at), sizeof(at)), 0) << std::strerror(errno);
        EXPECT_EQ(listen(listener_, 16), 0);
        socklen_t len = sizeof(at);
        getsockname(listener_, reinterpret_cast<struct sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
        acceptor_ = std::thread([this] {
            while (!stop_) {
                struct pollfd p = {listener_, POLLIN, 0};
                if (poll(&p, 1, 100) != 1) continue;
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) continue;
                workers_.emplace_back([fd] {
                    echoConnection(fd);
                    close(fd);
                });
            }
        });
    }
    ~LocalEcho() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& w : workers_) w.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// A loopback port nothing listens on.
uint16_t closedLocalPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in at = addressOf("127.0.0.1", 0);
    bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof(at));
    socklen_t len = sizeof(at);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&at), &len);
    close(fd);
    return ntohs(at.sin_port);
}

int connectLocal(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const struct sockaddr_in to = addressOf("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(char(b));
    return s;
}
std::string connectTo(const std::string& ip, uint16_t port) {
    const uint32_t a = ipv4Of(ip);
    return bytes({5, 1, 0, 1, int(a >> 24), int((a >> 16) & 0xff), int((a >> 8) & 0xff), int(a & 0xff), port >> 8,
                  port & 0xff});
}
std::string connectToName(const std::string& name, uint16_t port) {
    return bytes({5, 1, 0, 3, int(name.size())}) + name + bytes({port >> 8, port & 0xff});
}
const std::string NO_AUTH = bytes({5, 1, 0});

class ProxyTest : public ::testing::Test {
protected:
    void startProxy(const StreamLimits& limits = StreamLimits(), const Socks5Credentials* users = nullptr,
                    bool udp = false) {
        Socks5ProxyConfig c;
        c.networkId = pair_.nwidA();
        c.listen = addressOf("127.0.0.1", 0);
        const uint32_t a = ipv4Of(pair_.ipA());
        c.ranges = {Ipv4Range{a & 0xffffff00u, 0xffffff00u}};
        c.ranges6 = ranges6_;
        c.boundIpv4 = a;
        c.credentials = users;
        const uint32_t b = ipv4Of(pair_.ipB());
        c.resolve = [b](const std::string& name, uint32_t& ipv4) {
            if (name != "bee") return false;
            ipv4 = b;
            return true;
        };
        c.limits = limits;
        c.log = log_.file;
        if (udp) c.networkDatagrams = networkDatagrams(pair_.nwidA());
        proxy_.reset(new Socks5Proxy(loop_.loop, c));
        port_ = proxy_->port();
        loop_.tick = [this] { proxy_->tick(steadyMs()); };
        loop_.start();
    }
    void TearDown() override {
        loop_.join();
        proxy_.reset();
    }
    // A client that sent `negotiation` and read `replyBytes` back.
    int client(const std::string& negotiation, std::string& reply, size_t replyBytes = 12) {
        const int fd = connectLocal(port_);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(writeAll(fd, negotiation));
        reply = readSome(fd, replyBytes);
        return fd;
    }

    PortPair pair_;
    std::vector<Ipv6Range> ranges6_;
    Log log_;
    LoopThread loop_;
    std::unique_ptr<Socks5Proxy> proxy_;
    uint16_t port_ = 0;
};

TEST_F(ProxyTest, ConnectsIntoTheNetworkByAddressAndByNameAndCarriesBothWays) {
    NetworkEcho echo(pair_.nwidB(), 7100);
    startProxy();
    const uint32_t self = ipv4Of(pair_.ipA());
    const std::string granted = bytes({5, 0, 5, 0, 0, 1, int(self >> 24), int((self >> 16) & 0xff),
                                       int((self >> 8) & 0xff), int(self & 0xff), 0, 0});
    for (const std::string& request : {connectTo(pair_.ipB(), 7100), connectToName("bee", 7100)}) {
        std::string reply;
        const int fd = client(NO_AUTH + request, reply);
        ASSERT_EQ(reply, granted);
        const std::string data = pattern(1 << 20, unsigned(request.size()));
        EXPECT_TRUE(roundTrip(fd, data) == data);
        close(fd);
    }
}

TEST_F(ProxyTest, SendsBytesThatCameWithTheRequestOnToTheDestination) {
    NetworkEcho echo(pair_.nwidB(), 7101);
    startProxy();
    std::string reply;
    const int fd = client(NO_AUTH + connectTo(pair_.ipB(), 7101) + "sent before the reply", reply, 12 + 21);
    EXPECT_EQ(reply.substr(0, 4), bytes({5, 0, 5, 0}));
    EXPECT_EQ(reply.substr(12), "sent before the reply");
    close(fd);
}

TEST_F(ProxyTest, RefusesWithTheReplyThatSaysWhyAndLogsIt) {
    NetworkEcho echo(pair_.nwidB(), 7102);
    startProxy();
    struct Row {
        const char* label;
        std::string request;
        Socks5Reply code;
        const char* logged;
    } rows[] = {
        {"nobody listens there", connectTo(pair_.ipB(), 7199), SOCKS5_CONNECTION_REFUSED, ":7199"},
        {"outside the network", connectTo("192.168.77.7", 80), SOCKS5_NETWORK_UNREACHABLE, "outside the network"},
        // More than the proxy reads at once: the rest is still unread when
        // it refuses.
        {"refused with bytes sent ahead", connectTo("192.168.77.8", 80) + std::string(65536, 'x'),
         SOCKS5_NETWORK_UNREACHABLE, "192.168.77.8"},
        {"a name the network does not know", connectToName("nobody.example", 80), SOCKS5_HOST_UNREACHABLE,
         "nobody.example"},
        {"UDP ASSOCIATE where UDP is not offered", bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_COMMAND_NOT_SUPPORTED,
         "UDP"},
        {"an IPv6 address the network does not have", bytes({5, 1, 0, 4, 0xfd, 1}) + std::string(13, '\0') +
             bytes({1, 0, 80}), SOCKS5_NETWORK_UNREACHABLE, "[fd01::1]:80 is outside"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string reply;
        const int fd = client(NO_AUTH + row.request, reply);
        EXPECT_EQ(reply, bytes({5, 0}) + Socks5Handshake::reply(row.code, 0, 0));
        EXPECT_TRUE(closedByPeer(fd));
        close(fd);
        EXPECT_NE(log_.text().find(row.logged), std::string::npos) << log_.text();
    }
    // The proxy goes on serving.
    std::string reply;
    const int fd = client(NO_AUTH + connectTo(pair_.ipB(), 7102), reply);
    EXPECT_EQ(reply.substr(0, 2), bytes({5, 0}));
    EXPECT_EQ(roundTrip(fd, "still here"), "still here");
    close(fd);
}

TEST_F(ProxyTest, HoldsNoMoreClientsThanItsLimitAndDropsThoseThatNeverAsk) {
    NetworkEcho echo(pair_.nwidB(), 7103);
    StreamLimits limits;
    limits.maxConnections = 3;
    limits.handshakeTimeoutMs = 400;
    startProxy(limits);
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connectLocal(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all three taken
    const int over = connectLocal(port_);
    EXPECT_TRUE(closedByPeer(over, 300)) << "a client beyond the limit was kept";
    close(over);
    // The silent ones go after the negotiation's time; then there is room.
    for (int fd : idle) {
        EXPECT_TRUE(closedByPeer(fd, 3000));
        close(fd);
    }
    std::string reply;
    const int fd = client(NO_AUTH + connectTo(pair_.ipB(), 7103), reply);
    EXPECT_EQ(reply.substr(0, 2), bytes({5, 0}));
    EXPECT_EQ(roundTrip(fd, "served"), "served");
    close(fd);
    EXPECT_NE(log_.text().find("no whole request"), std::string::npos) << log_.text();
}

TEST_F(ProxyTest, AConnectionNotMadeInTimeIsAnsweredHostUnreachable) {
    StreamLimits limits;
    limits.connectTimeoutMs = 300;
    startProxy(limits);
    // Inside the network's range, but no member has the address: nothing
    // answers the stack's ARP, so only the proxy's deadline ends the wait.
    const uint32_t a = ipv4Of(pair_.ipA());
    const std::string absent = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
                               std::to_string((a >> 8) & 0xff) + ".99";
    std::string reply;
    const int fd = client(NO_AUTH + connectTo(absent, 80), reply);
    EXPECT_EQ(reply, bytes({5, 0}) + Socks5Handshake::reply(SOCKS5_HOST_UNREACHABLE, 0, 0));
    close(fd);
}

TEST_F(ProxyTest, GoingAwayClosesClientsWhoseConnectionIsStillBeingMade) {
    startProxy();
    const uint32_t a = ipv4Of(pair_.ipA());
    const std::string absent = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
                               std::to_string((a >> 8) & 0xff) + ".98";
    std::string reply;
    const int fd = client(NO_AUTH + connectTo(absent, 80), reply, 2);
    ASSERT_EQ(reply, bytes({5, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the request reached the port
    loop_.join();
    proxy_.reset();
    EXPECT_TRUE(closedByPeer(fd, 2000)) << "a client was left open";
    close(fd);
}

TEST_F(ProxyTest, WithUsersAsksForThemAndLetsTheRightOneIn) {
    NetworkEcho echo(pair_.nwidB(), 7104);
    Socks5Credentials users;
    std::string error;
    ASSERT_TRUE(users.parse("alice:s3cret\n", error));
    startProxy(StreamLimits(), &users);
    std::string reply;
    int fd = client(NO_AUTH + connectTo(pair_.ipB(), 7104), reply);
    EXPECT_EQ(reply, bytes({5, 0xff}));
    close(fd);
    const std::string login = bytes({5, 1, 2, 1, 5}) + "alice" + bytes({6}) + "s3cret";
    fd = client(login + connectTo(pair_.ipB(), 7104), reply, 2 + 2 + 10);
    EXPECT_EQ(reply.substr(0, 5), bytes({5, 2, 1, 0, 5}));
    EXPECT_EQ(roundTrip(fd, "in"), "in");
    close(fd);
}

TEST_F(ProxyTest, UdpAssociateCarriesDatagramsIntoTheNetworkByAddressAndByName) {
    NetworkUdpEcho echo(pair_.nwidB(), 7105);
    startProxy(StreamLimits(), nullptr, true);
    std::string reply;
    const int control = client(NO_AUTH + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), reply);
    ASSERT_EQ(reply.substr(0, 6), bytes({5, 0, 5, 0, 0, 1}));
    const SocketAddress relay = loopback(uint16_t((uint8_t(reply[10]) << 8) | uint8_t(reply[11])));
    const uint32_t b = ipv4Of(pair_.ipB());
    const std::string fromB = bytes({0, 0, 0, 1, int(b >> 24), int((b >> 16) & 0xff), int((b >> 8) & 0xff),
                                     int(b & 0xff), 7105 >> 8, 7105 & 0xff});
    Udp udp;
    const std::string big = pattern(8000, 3);  // past the network's MTU: sent in fragments, arrives whole
    for (const std::string& lead : {fromB, bytes({0, 0, 0, 3, 3}) + "bee" + bytes({7105 >> 8, 7105 & 0xff})}) {
        for (const std::string& payload : {std::string("ping"), big}) {
            std::string answer;
            for (int i = 0; i < 5 && answer.empty(); ++i) {  // datagrams may be lost while ARP settles
                udp.sendTo(lead + payload, relay);
                answer = udp.receive(1000);
            }
            EXPECT_TRUE(answer == fromB + payload) << "answer of " << answer.size() << " bytes";
        }
    }
    close(control);
}

// An IPv6 TCP echo on port B, one connection, through the RPC calls for
// either family.
class NetworkEcho6 {
public:
    NetworkEcho6(uint64_t nwid, uint16_t port) {
        char path[108];
        NetconRpcAddress any;
        std::memset(&any, 0, sizeof(any));
        any.family = AF_INET6;
        any.port_be = htons(port);
        if (kvnc_rpc_path(nwid, path, sizeof(path)) < 0 || (rpc_ = kvnc_rpc_open(path)) < 0 ||
            (listener_ = kvnc_rpc_socket_ex(rpc_, AF_INET6, SOCK_STREAM, 5000)) < 0 ||
            kvnc_rpc_bind_ex(rpc_, listener_, &any, 5000) != port || kvnc_rpc_listen(rpc_, listener_, 4, 5000) != 0) {
            ADD_FAILURE() << "IPv6 listener: " << std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] {
            const int fd = kvnc_rpc_accept(rpc_, listener_, 10000);
            if (fd < 0) return;
            echoConnection(fd);
            close(fd);
        });
    }
    ~NetworkEcho6() {
        if (thread_.joinable()) thread_.join();
        closeQuietly(listener_);
        closeQuietly(rpc_);
    }

private:
    int rpc_ = -1, listener_ = -1;
    std::thread thread_;
};

TEST_F(ProxyTest, ConnectAndUdpAssociateReachTheNetworksIpv6Addresses) {
    const char* const ip6A = "fd11:2233:4455:6677:8899:9301:203:401";
    const char* const ip6B = "fd11:2233:4455:6677:8899:9301:203:402";
    pair_.a().assignAddress(InetAddress::fromString(std::string(ip6A) + "/88"));
    pair_.b().assignAddress(InetAddress::fromString(std::string(ip6B) + "/88"));
    Ipv6Range range;
    inet_pton(AF_INET6, ip6A, range.prefix);
    range.bits = 88;
    ranges6_ = {range};
    NetworkUdpEcho udpEcho(pair_.nwidB(), 7107, AF_INET6);
    NetworkEcho6 tcpEcho(pair_.nwidB(), 7108);
    startProxy(StreamLimits(), nullptr, true);
    uint8_t b6[16];
    inet_pton(AF_INET6, ip6B, b6);
    const std::string addressB = bytes({4}) + std::string(reinterpret_cast<char*>(b6), 16);

    std::string reply;
    const int stream = client(NO_AUTH + bytes({5, 1, 0}) + addressB + bytes({7108 >> 8, 7108 & 0xff}), reply);
    ASSERT_EQ(reply.substr(0, 4), bytes({5, 0, 5, 0})) << "CONNECT to [" << ip6B << "]:7108";
    const std::string data = pattern(1 << 18, 11);
    EXPECT_TRUE(roundTrip(stream, data) == data);
    close(stream);

    const int control = client(NO_AUTH + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), reply);
    ASSERT_EQ(reply.substr(0, 6), bytes({5, 0, 5, 0, 0, 1}));
    const SocketAddress relay = loopback(uint16_t((uint8_t(reply[10]) << 8) | uint8_t(reply[11])));
    const std::string lead = bytes({0, 0, 0}) + addressB + bytes({7107 >> 8, 7107 & 0xff});
    Udp udp;
    std::string answer;
    for (int i = 0; i < 5 && answer.empty(); ++i) {  // the first may wait for neighbour discovery
        udp.sendTo(lead + "over IPv6", relay);
        answer = udp.receive(1000);
    }
    EXPECT_EQ(answer, lead + "over IPv6") << "the answer is led by its IPv6 source";
    close(control);
}

class ForwardTest : public ::testing::Test {
protected:
    void startForward(const std::vector<ForwardRule>& rules) {
        forward_.reset(new PortForward(loop_.loop, pair_.nwidA(), rules, StreamLimits(), log_.file,
                                       networkDatagrams(pair_.nwidA())));
        loop_.tick = [this] { forward_->tick(steadyMs()); };
        loop_.start();
    }
    void TearDown() override {
        loop_.join();
        forward_.reset();
    }
    static ForwardRule publish(uint16_t networkPort, uint16_t localPort) {
        ForwardRule r;
        r.kind = ForwardRule::PUBLISH;
        r.networkPort = networkPort;
        r.local = addressOf("127.0.0.1", localPort);
        return r;
    }
    ForwardRule reach(uint16_t networkPort) {
        ForwardRule r;
        r.kind = ForwardRule::REACH;
        const struct sockaddr_in remote = addressOf(pair_.ipB(), networkPort);
        r.remote = SocketAddress::of(reinterpret_cast<const struct sockaddr*>(&remote), sizeof(remote));
        r.local = addressOf("127.0.0.1", 0);
        return r;
    }
    int fromNetwork(uint16_t port) {
        const struct sockaddr_in to = addressOf(pair_.ipA(), port);
        const int fd = kvnc_connect(pair_.nwidB(), &to, 10000);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        return fd;
    }

    PortPair pair_;
    Log log_;
    LoopThread loop_;
    std::unique_ptr<PortForward> forward_;
};

TEST_F(ForwardTest, PublishedLocalServiceAnswersConnectionsFromTheNetwork) {
    LocalEcho service;
    startForward({publish(7200, service.port())});
    const int fd = fromNetwork(7200);
    const std::string data = pattern(1 << 20, 7);
    EXPECT_TRUE(roundTrip(fd, data) == data);
    kvnc_close(fd);
}

TEST_F(ForwardTest, PublishedServiceThatIsDownClosesTheNetworkConnectionAndTheForwardGoesOn) {
    const uint16_t localPort = closedLocalPort();
    startForward({publish(7201, localPort)});
    const int refused = fromNetwork(7201);
    EXPECT_TRUE(closedByPeer(refused)) << "the network's client was left waiting";
    kvnc_close(refused);
    EXPECT_NE(log_.text().find("refused a connection from network port 7201"), std::string::npos) << log_.text();
    // Once the service is up, the same forward serves it.
    LocalEcho service(localPort);
    const int fd = fromNetwork(7201);
    EXPECT_EQ(roundTrip(fd, "up now"), "up now");
    kvnc_close(fd);
}

TEST_F(ForwardTest, LocalPortReachesAServerOnTheNetwork) {
    NetworkEcho echo(pair_.nwidB(), 7300);
    startForward({reach(7300), reach(7399)});
    const int fd = connectLocal(forward_->localPorts()[0]);
    ASSERT_GE(fd, 0);
    const std::string data = pattern(1 << 20, 9);
    EXPECT_TRUE(roundTrip(fd, data) == data);
    close(fd);
    // Nobody listens at 7399: the local client's connection is reset.
    const int refused = connectLocal(forward_->localPorts()[1]);
    ASSERT_GE(refused, 0);
    struct pollfd p = {refused, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(recv(refused, &c, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(refused);
}

TEST_F(ForwardTest, PublishedServiceAnswersOverIpv6Too) {
    const char* const ip6A = "fd11:2233:4455:6677:8899:9301:203:401";
    pair_.a().assignAddress(InetAddress::fromString(std::string(ip6A) + "/88"));
    pair_.b().assignAddress(InetAddress::fromString("fd11:2233:4455:6677:8899:9301:203:402/88"));
    LocalEcho service;
    startForward({publish(7202, service.port())});
    struct sockaddr_in6 to;
    std::memset(&to, 0, sizeof(to));
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(7202);
    inet_pton(AF_INET6, ip6A, &to.sin6_addr);
    const int fd6 = kvnc_connect_addr(pair_.nwidB(), reinterpret_cast<struct sockaddr*>(&to), sizeof(to), 10000);
    ASSERT_GE(fd6, 0) << std::strerror(errno);
    EXPECT_EQ(roundTrip(fd6, "over IPv6"), "over IPv6");
    kvnc_close(fd6);
    const int fd4 = fromNetwork(7202);  // and IPv4 on the same listener
    EXPECT_EQ(roundTrip(fd4, "over IPv4"), "over IPv4");
    kvnc_close(fd4);
}

TEST_F(ForwardTest, LocalPortReachesAServerOnTheNetworksIpv6Address) {
    const char* const ip6A = "fd11:2233:4455:6677:8899:9301:203:401";
    const char* const ip6B = "fd11:2233:4455:6677:8899:9301:203:402";
    pair_.a().assignAddress(InetAddress::fromString(std::string(ip6A) + "/88"));
    pair_.b().assignAddress(InetAddress::fromString(std::string(ip6B) + "/88"));
    NetworkEcho6 echo(pair_.nwidB(), 7302);
    ForwardRule rule = reach(0);
    ASSERT_TRUE(parseNetworkEndpoint(std::string("[") + ip6B + "]:7302", rule.remote));
    startForward({rule});
    const int fd = connectLocal(forward_->localPorts()[0]);
    ASSERT_GE(fd, 0);
    const std::string data = pattern(1 << 18, 13);
    EXPECT_TRUE(roundTrip(fd, data) == data);
    close(fd);
}

TEST_F(ForwardTest, UdpRulesCarryDatagramsBothWays) {
    NetworkUdpEcho networkEcho(pair_.nwidB(), 7500);
    UdpEcho localService(0, "local:");
    ForwardRule reachUdp = reach(7500), publishUdp = publish(7501, localService.port());
    reachUdp.udp = publishUdp.udp = true;
    startForward({reachUdp, publishUdp});
    // A local client reaches the network's echo through the local port.
    Udp local;
    const SocketAddress reachAt = loopback(forward_->localPorts()[0]);
    std::string answer;
    for (int i = 0; i < 5 && answer.empty(); ++i) {
        local.sendTo("out and back", reachAt);
        answer = local.receive(1000);
    }
    EXPECT_EQ(answer, "out and back");
    // A client on the network reaches the local service through the published port.
    const int fd = kvnc_udp_open(pair_.nwidB(), AF_INET, nullptr, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const struct sockaddr_in to = addressOf(pair_.ipA(), 7501);
    char buf[256];
    ssize_t n = -1;
    for (int i = 0; i < 5 && n < 0; ++i) {
        kvnc_udp_sendto(fd, "in and back", 11, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
        n = kvnc_udp_recvfrom(fd, buf, sizeof(buf), nullptr, nullptr, 1000);
    }
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "local:in and back");
    kvnc_close(fd);
}

}  // namespace
}  // namespace test
}  // namespace kv
