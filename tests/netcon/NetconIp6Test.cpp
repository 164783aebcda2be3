// IPv6 through the user-space stack port: the network's assigned IPv6
// addresses on two ports wired back to back, TCP and UDP over them through
// the client library, and frames claiming this host's IPv6 addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"
#include "netcon/NetconRpcProtocol.h"
#include "netcon/client/kvnc_client.h"
#include "tests/netcon/PortPair.hpp"
#include "tests/netcon/RpcTestClient.hpp"

namespace kv {
namespace test {
namespace {

// The form a network gives its members: fd, the network id, 99 93, the
// node address; /88.
const char* const IP6_A = "fd11:2233:4455:6677:8899:9301:203:401";
const char* const IP6_B = "fd11:2233:4455:6677:8899:9301:203:402";

struct sockaddr_in6 v6(const char* ip, uint16_t port) {
    struct sockaddr_in6 a;
    std::memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

const struct sockaddr* sa(const struct sockaddr_in6& a) { return reinterpret_cast<const struct sockaddr*>(&a); }

std::string text(const struct sockaddr_in6& a) {
    char b[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a.sin6_addr, b, sizeof(b));
    return std::string("[") + b + "]:" + std::to_string(ntohs(a.sin6_port));
}

std::string at(const char* ip, uint16_t port) { return text(v6(ip, port)); }

struct sockaddr_in6 localName(int fd) {
    struct sockaddr_in6 a;
    std::memset(&a, 0, sizeof(a));
    socklen_t len = sizeof(a);
    kvnc_names(fd, reinterpret_cast<struct sockaddr*>(&a), &len, nullptr, nullptr);
    return a;
}

class NetconIp6Test : public ::testing::Test {
protected:
    NetconIp6Test() {
        pair_.a().assignAddress(InetAddress::fromString(std::string(IP6_A) + "/88"));
        pair_.b().assignAddress(InetAddress::fromString(std::string(IP6_B) + "/88"));
    }
    PortPair pair_;
};

TEST_F(NetconIp6Test, DatagramsCrossBetweenTheAssignedAddresses) {
    const struct sockaddr_in6 any = v6("::", 7800);
    const int server = kvnc_udp_open(pair_.nwidB(), AF_INET6, sa(any), sizeof(any));
    const int client = kvnc_udp_open(pair_.nwidA(), AF_INET6, nullptr, 0);
    ASSERT_GE(server, 0) << std::strerror(errno);
    ASSERT_GE(client, 0) << std::strerror(errno);
    const uint16_t clientPort = ntohs(localName(client).sin6_port);
    const struct sockaddr_in6 to = v6(IP6_B, 7800);
    const std::string sent(3000, 'q');  // three fragments
    ASSERT_EQ(kvnc_udp_sendto(client, sent.data(), sent.size(), sa(to), sizeof(to)), 3000) << std::strerror(errno);
    std::vector<char> got(4000);
    struct sockaddr_in6 from;
    socklen_t len = sizeof(from);
    ASSERT_EQ(kvnc_udp_recvfrom(server, got.data(), got.size(), reinterpret_cast<struct sockaddr*>(&from), &len, 5000),
              3000)
        << std::strerror(errno);
    EXPECT_EQ(std::string(got.data(), 3000), sent);
    EXPECT_EQ(len, sizeof(struct sockaddr_in6));
    EXPECT_EQ(text(from), at(IP6_A, clientPort));
    ASSERT_EQ(kvnc_udp_sendto(server, "pong", 4, reinterpret_cast<struct sockaddr*>(&from), len), 4);
    len = sizeof(from);
    ASSERT_EQ(kvnc_udp_recvfrom(client, got.data(), got.size(), reinterpret_cast<struct sockaddr*>(&from), &len, 5000), 4);
    EXPECT_EQ(text(from), at(IP6_B, 7800));
    // Two pieces, the second a little over one piece's share; past the
    // stack's ten fragments; the largest IPv6 packet the stack can hold.
    // Beyond that the sender is refused.
    for (size_t size : {size_t(2698), size_t(20000), size_t(65487)}) {
        SCOPED_TRACE(size);
        const std::string large(size, 'L');
        ASSERT_EQ(kvnc_udp_sendto(client, large.data(), size, sa(to), sizeof(to)), static_cast<ssize_t>(size));
        std::vector<char> in(70000);
        ASSERT_EQ(kvnc_udp_recvfrom(server, in.data(), in.size(), nullptr, nullptr, 5000), static_cast<ssize_t>(size));
        EXPECT_EQ(std::string(in.data(), size), large);
    }
    EXPECT_EQ(kvnc_udp_sendto(client, got.data(), 65488, sa(to), sizeof(to)), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // The same dual-stack socket takes IPv4 too, its peers named as
    // IPv4-mapped addresses.
    struct sockaddr_in to4;
    std::memset(&to4, 0, sizeof(to4));
    to4.sin_family = AF_INET;
    to4.sin_port = htons(7800);
    ::inet_pton(AF_INET, pair_.ipB().c_str(), &to4.sin_addr);
    ASSERT_EQ(kvnc_udp_sendto(client, "v4", 2, reinterpret_cast<struct sockaddr*>(&to4), sizeof(to4)), 2);
    len = sizeof(from);
    ASSERT_EQ(kvnc_udp_recvfrom(server, got.data(), got.size(), reinterpret_cast<struct sockaddr*>(&from), &len, 5000), 2);
    EXPECT_EQ(text(from), at(("::ffff:" + pair_.ipA()).c_str(), clientPort));
    kvnc_close(client);
    kvnc_close(server);
}

// A dual-stack socket on [::] answers each peer at the address it came
// from: an IPv6 one, and an IPv4 one it names as IPv4-mapped; the answer
// comes from the address the peer sent to.
TEST_F(NetconIp6Test, DualStackSocketAnswersPeersOfBothFamilies) {
    // A second address of another form first: the answer must still come
    // from the one the peer used.
    pair_.b().assignAddress(InetAddress::fromString("fc12:3456:7800:aabb:ccdd::1/40"));
    const struct sockaddr_in6 any = v6("::", 7810);
    const int server = kvnc_udp_open(pair_.nwidB(), AF_INET6, sa(any), sizeof(any));
    ASSERT_GE(server, 0) << std::strerror(errno);
    struct sockaddr_in to4;
    std::memset(&to4, 0, sizeof(to4));
    to4.sin_family = AF_INET;
    to4.sin_port = htons(7810);
    ::inet_pton(AF_INET, pair_.ipB().c_str(), &to4.sin_addr);
    const struct sockaddr_in6 to6 = v6(IP6_B, 7810);
    const struct sockaddr_in6 toMapped = v6(("::ffff:" + pair_.ipB()).c_str(), 7810);
    struct Case {
        const char* what;
        int family;
        const struct sockaddr* to;
        socklen_t len;
    } const cases[] = {
        {"IPv4 peer", AF_INET, reinterpret_cast<const struct sockaddr*>(&to4), sizeof(to4)},
        {"IPv6 peer", AF_INET6, sa(to6), sizeof(to6)},
        {"IPv6 peer sending to the mapped address", AF_INET6, sa(toMapped), sizeof(toMapped)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int client = kvnc_udp_open(pair_.nwidA(), c.family, nullptr, 0);
        ASSERT_GE(client, 0) << std::strerror(errno);
        ASSERT_EQ(kvnc_udp_sendto(client, "ask", 3, c.to, c.len), 3) << std::strerror(errno);
        char b[16];
        struct sockaddr_storage from;
        socklen_t len = sizeof(from);
        ASSERT_EQ(kvnc_udp_recvfrom(server, b, sizeof(b), reinterpret_cast<struct sockaddr*>(&from), &len, 5000), 3);
        ASSERT_EQ(kvnc_udp_sendto(server, "answer", 6, reinterpret_cast<struct sockaddr*>(&from), len), 6)
            << std::strerror(errno);
        struct sockaddr_storage source;
        len = sizeof(source);
        EXPECT_EQ(kvnc_udp_recvfrom(client, b, sizeof(b), reinterpret_cast<struct sockaddr*>(&source), &len, 5000), 6)
            << std::strerror(errno);
        EXPECT_EQ(source.ss_family, c.family);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&source) + 2, reinterpret_cast<const uint8_t*>(c.to) + 2,
                              c.family == AF_INET ? 6 : 22),
                  0);
        kvnc_close(client);
    }
    kvnc_close(server);
}

// A stream to the other port's IPv6 address, accepted by an IPv6 listener
// bound to any address, with both ends' names.
TEST_F(NetconIp6Test, StreamsConnectToTheAssignedAddress) {
    RpcTestClient rpc(pair_.b().name());
    ASSERT_TRUE(rpc.ok());
    ASSERT_TRUE(rpc.send(rpc.socketExMsg(AF_INET6, SOCK_STREAM)));
    const int listener = rpc.passedDescriptor();
    ASSERT_GE(listener, 0);
    rpc.send(rpc.fdMsg(RPC_MAP, listener));
    rpc.send(rpc.addrExMsg(RPC_BIND_EX, listener, AF_INET6, "::", 7801));
    Retval r = rpc.retval();
    ASSERT_EQ(r.value, 7801) << r.err;
    rpc.send(rpc.listenMsg(listener, 4));
    ASSERT_EQ(rpc.retval().value, 0);
    auto accepted = std::async(std::launch::async, [&rpc, listener] { return rpc.acceptOn(listener, 10000); });
    const struct sockaddr_in6 to = v6(IP6_B, 7801);
    const int client = kvnc_connect_addr(pair_.nwidA(), sa(to), sizeof(to), 10000);
    ASSERT_GE(client, 0) << std::strerror(errno);
    const int server = accepted.get();
    ASSERT_GE(server, 0);
    struct sockaddr_in6 local, peer;
    socklen_t l1 = sizeof(local), l2 = sizeof(peer);
    ASSERT_EQ(kvnc_names(client, reinterpret_cast<struct sockaddr*>(&local), &l1,
                         reinterpret_cast<struct sockaddr*>(&peer), &l2), 0);
    EXPECT_EQ(text(peer), at(IP6_B, 7801));
    EXPECT_EQ(text(local).rfind(std::string("[") + IP6_A + "]:", 0), 0u) << text(local);
    const std::string message(100000, 'x');
    auto reader = std::async(std::launch::async, [server, n = message.size()] {
        std::string got;
        char b[8192];
        while (got.size() < n) {
            const ssize_t k = ::read(server, b, sizeof(b));
            if (k <= 0) break;
            got.append(b, static_cast<size_t>(k));
        }
        return got;
    });
    ASSERT_EQ(::write(client, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    EXPECT_EQ(reader.get(), message);
    ::close(server);
    kvnc_close(client);
    ::close(listener);
}

// A server listening on one port in each family (as DNS servers do on each
// of their addresses): an IPv6 listener on the IPv6 address leaves the port
// free for IPv4; one on [::] holds both.
TEST_F(NetconIp6Test, ListenersOnAnIpv6AddressAndOnAnyHoldTheirFamilies) {
    RpcTestClient rpc(pair_.b().name());
    ASSERT_TRUE(rpc.ok());
    struct Case {
        const char* at;
        uint16_t port;
        bool ipv4Free;
    } const cases[] = {{IP6_B, 7805, true}, {"::", 7806, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        ASSERT_TRUE(rpc.send(rpc.socketExMsg(AF_INET6, SOCK_STREAM)));
        const int listener6 = rpc.passedDescriptor();
        ASSERT_GE(listener6, 0);
        rpc.send(rpc.fdMsg(RPC_MAP, listener6));
        rpc.send(rpc.addrExMsg(RPC_BIND_EX, listener6, AF_INET6, c.at, c.port));
        ASSERT_EQ(rpc.retval().value, c.port);
        rpc.send(rpc.listenMsg(listener6, 4));
        ASSERT_EQ(rpc.retval().value, 0);
        Retval failed;
        const int listener4 = rpc.listenOn(pair_.ipB().c_str(), c.port, &failed);
        EXPECT_EQ(listener4 >= 0, c.ipv4Free);
        if (listener4 >= 0) {
            ::close(listener4);
        } else {
            EXPECT_EQ(failed.err, EADDRINUSE);
        }
        ::close(listener6);
    }
}

// To this host's own IPv6 addresses and ::1 the port answers itself, as
// for IPv4: never through the stack's loopback path.
TEST_F(NetconIp6Test, DatagramsToThisHostStayInsideThePort) {
    const struct sockaddr_in6 any = v6("::", 7802);
    const int server = kvnc_udp_open(pair_.nwidA(), AF_INET6, sa(any), sizeof(any));
    const int client = kvnc_udp_open(pair_.nwidA(), AF_INET6, nullptr, 0);
    ASSERT_GE(server, 0);
    ASSERT_GE(client, 0);
    const uint16_t clientPort = ntohs(localName(client).sin6_port);
    for (const char* ip : {IP6_A, "::1"}) {
        SCOPED_TRACE(ip);
        const struct sockaddr_in6 to = v6(ip, 7802);
        ASSERT_EQ(kvnc_udp_sendto(client, "self", 4, sa(to), sizeof(to)), 4);
        char b[8];
        struct sockaddr_in6 from;
        socklen_t len = sizeof(from);
        ASSERT_EQ(kvnc_udp_recvfrom(server, b, sizeof(b), reinterpret_cast<struct sockaddr*>(&from), &len, 3000), 4);
        EXPECT_EQ(text(from), at(ip, clientPort));
    }
    kvnc_close(client);
    kvnc_close(server);
}

// A configuration that moves the address moves what the port answers on.
TEST_F(NetconIp6Test, AddressesFollowTheConfiguration) {
    const char* const moved = "fd11:2233:4455:6677:8899:9301:203:4ff";
    pair_.b().unassignAddress(InetAddress::fromString(std::string(IP6_B) + "/88"));
    pair_.b().assignAddress(InetAddress::fromString(std::string(moved) + "/88"));
    const struct sockaddr_in6 old = v6(IP6_B, 7803), now = v6(moved, 7803);
    int server = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (server < 0 && std::chrono::steady_clock::now() < deadline) {
        server = kvnc_udp_open(pair_.nwidB(), AF_INET6, sa(now), sizeof(now));
        if (server < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(server, 0) << std::strerror(errno);
    EXPECT_EQ(kvnc_udp_open(pair_.nwidB(), AF_INET6, sa(old), sizeof(old)), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    const int client = kvnc_udp_open(pair_.nwidA(), AF_INET6, nullptr, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(kvnc_udp_sendto(client, "moved", 5, sa(now), sizeof(now)), 5);
    char b[8];
    EXPECT_EQ(kvnc_udp_recvfrom(server, b, sizeof(b), nullptr, nullptr, 5000), 5) << std::strerror(errno);
    kvnc_close(client);
    kvnc_close(server);
}

// ---- frames claiming this host's IPv6 addresses ----

struct Capture {
    Mutex lock;  // guards ipv6Frames
    unsigned ipv6Frames = 0;
    static void handler(void* arg, uint64_t, uint64_t, uint64_t, unsigned etherType, unsigned, const void*, unsigned) {
        Capture* c = static_cast<Capture*>(arg);
        Mutex::Lock l(c->lock);
        if (etherType == 0x86dd) ++c->ipv6Frames;
    }
    unsigned count() {
        Mutex::Lock l(lock);
        return ipv6Frames;
    }
};

// An ICMPv6 echo request, checksum right, from source to dest.
std::vector<uint8_t> echo6(const char* source, const char* dest) {
    std::vector<uint8_t> p(48, 0);
    p[0] = 0x60;
    p[5] = 8;     // payload length
    p[6] = 58;    // ICMPv6
    p[7] = 64;
    ::inet_pton(AF_INET6, source, p.data() + 8);
    ::inet_pton(AF_INET6, dest, p.data() + 24);
    p[40] = 128;  // echo request
    p[44] = 0x12;
    p[46] = 0x00;
    p[47] = 0x01;
    uint32_t sum = 0;
    for (int i = 8; i < 40; i += 2) sum += (unsigned(p[i]) << 8) | p[i + 1];
    sum += 8 + 58;
    for (size_t i = 40; i < p.size(); i += 2) sum += (unsigned(p[i]) << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t check = static_cast<uint16_t>(~sum);
    p[42] = static_cast<uint8_t>(check >> 8);
    p[43] = static_cast<uint8_t>(check);
    return p;
}

// The stack would answer each of these to itself through its loopback
// path, which needs a thread the port never runs (the process aborts);
// an echo from an ordinary member is still answered.
TEST(NetconIp6FramesTest, FramesFromThisHostsIpv6AddressesNeverReachTheStack) {
    constexpr uint64_t PORT_MAC = 0x02aabbccdd11ULL, MEMBER_MAC = 0x02aabbccdd12ULL;
    Capture capture;
    NetconEthernetTap tap("", PORT_MAC, 2800, uniqueNetworkId(), &Capture::handler, &capture);
    ASSERT_TRUE(tap.assignAddress(InetAddress::fromString("10.0.0.5/24")));
    ASSERT_TRUE(tap.assignAddress(InetAddress::fromString(std::string(IP6_A) + "/88")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the interface is up
    for (const char* source : {IP6_A, "::1", "::"}) {
        const std::vector<uint8_t> p = echo6(source, IP6_A);
        tap.put(MEMBER_MAC, PORT_MAC, 0x86dd, p.data(), static_cast<unsigned>(p.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const unsigned before = capture.count();
    const std::vector<uint8_t> p = echo6(IP6_B, IP6_A);
    tap.put(MEMBER_MAC, PORT_MAC, 0x86dd, p.data(), static_cast<unsigned>(p.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (capture.count() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(capture.count(), before);  // its neighbour solicitation or the reply itself
}

}  // namespace
}  // namespace test
}  // namespace kv
