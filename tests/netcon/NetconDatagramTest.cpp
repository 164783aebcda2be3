// Datagram sockets through two user-space stack ports wired back to back,
// used through the client library as programs use it, and hostile input on
// the data socket and the RPC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netcon/NetconRpcProtocol.h"
#include "netcon/RpcClientBudget.hpp"
#include "netcon/client/kvnc_client.h"
#include "tests/netcon/PortPair.hpp"
#include "tests/netcon/RpcTestClient.hpp"

namespace kv {
namespace test {
namespace {

struct sockaddr_in v4(const std::string& ip, uint16_t port) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

const struct sockaddr* sa(const struct sockaddr_in& a) { return reinterpret_cast<const struct sockaddr*>(&a); }

std::string text(const struct sockaddr_in& a) {
    char b[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, b, sizeof(b));
    return std::string(b) + ":" + std::to_string(ntohs(a.sin_port));
}

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return b;
}

int udpOn(uint64_t nwid, const std::string& ip, uint16_t port) {
    const struct sockaddr_in at = v4(ip, port);
    return kvnc_udp_open(nwid, AF_INET, sa(at), sizeof(at));
}

struct sockaddr_in localName(int fd) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    socklen_t len = sizeof(a);
    kvnc_names(fd, reinterpret_cast<struct sockaddr*>(&a), &len, nullptr, nullptr);
    return a;
}

ssize_t sendTo(int fd, const std::vector<uint8_t>& b, const struct sockaddr_in& to) {
    return kvnc_udp_sendto(fd, b.data(), b.size(), sa(to), sizeof(to));
}

// One datagram within ms (its source in *from), -1 when none came.
ssize_t receive(int fd, std::vector<uint8_t>& into, struct sockaddr_in* from = nullptr, int ms = 3000) {
    into.assign(NETCON_DATAGRAM_PAYLOAD_MAX + 16, 0);
    struct sockaddr_in source;
    socklen_t len = sizeof(source);
    const ssize_t n =
        kvnc_udp_recvfrom(fd, into.data(), into.size(), reinterpret_cast<struct sockaddr*>(&source), &len, ms);
    into.resize(n >= 0 ? static_cast<size_t>(n) : 0);
    if (from && n >= 0) *from = source;
    return n;
}

// The counter reaches at least `want` within a few seconds.
bool reaches(const NetconEthernetTap& port, unsigned long want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (port.datagramsDropped() < want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return port.datagramsDropped() >= want;
}

std::string broadcastOf(const std::string& ip) { return ip.substr(0, ip.rfind('.')) + ".255"; }

}  // namespace

// Every size a program may send arrives whole and alone, both ways, with
// the sender's address; past the largest, the sender gets EMSGSIZE.
TEST(NetconDatagramTest, DatagramsArriveWholeAndAloneBothWays) {
    PortPair pair;
    const int server = udpOn(pair.nwidB(), "0.0.0.0", 7100);
    const int client = udpOn(pair.nwidA(), "0.0.0.0", 0);
    ASSERT_GE(server, 0) << std::strerror(errno);
    ASSERT_GE(client, 0) << std::strerror(errno);
    const uint16_t clientPort = ntohs(localName(client).sin_port);
    ASSERT_NE(clientPort, 0);
    // One frame, the first that needs two, a jumbo-sized one, the largest
    // the stack alone puts back together (it holds ten fragments), one more
    // and the largest of all.
    const size_t sizes[] = {0, 1, 1376, 1377, 9000, 13832, 13833, 30000, NETCON_DATAGRAM_PAYLOAD_MAX};
    unsigned seed = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::vector<uint8_t> sent = pattern(size, ++seed);
        ASSERT_EQ(sendTo(client, sent, v4(pair.ipB(), 7100)), static_cast<ssize_t>(size)) << std::strerror(errno);
        std::vector<uint8_t> got;
        struct sockaddr_in from;
        ASSERT_EQ(receive(server, got, &from), static_cast<ssize_t>(size)) << std::strerror(errno);
        EXPECT_TRUE(got == sent);
        EXPECT_EQ(text(from), pair.ipA() + ":" + std::to_string(clientPort));
        ASSERT_EQ(sendTo(server, got, from), static_cast<ssize_t>(size));
        ASSERT_EQ(receive(client, got, &from), static_cast<ssize_t>(size));
        EXPECT_TRUE(got == sent);
        EXPECT_EQ(text(from), pair.ipB() + ":7100");
    }
    const std::vector<uint8_t> tooLarge(NETCON_DATAGRAM_PAYLOAD_MAX + 1, 1);
    EXPECT_EQ(sendTo(client, tooLarge, v4(pair.ipB(), 7100)), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // Cut to the reader's buffer, as recvfrom cuts; the rest is gone.
    ASSERT_EQ(sendTo(client, pattern(100, 1), v4(pair.ipB(), 7100)), 100);
    char small[10];
    EXPECT_EQ(kvnc_udp_recvfrom(server, small, sizeof(small), nullptr, nullptr, 3000), 10);
    std::vector<uint8_t> got;
    EXPECT_EQ(receive(server, got, nullptr, 200), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    kvnc_close(client);
    kvnc_close(server);
}

// Datagrams to the port's own address or to loopback never enter the
// stack (its loopback path would abort the service): the port hands them
// to its own socket, up to the largest size.
TEST(NetconDatagramTest, DatagramsToThisHostAreHandedOverInsideThePort) {
    PortPair pair;
    const int server = udpOn(pair.nwidA(), "0.0.0.0", 7200);
    const int client = udpOn(pair.nwidA(), "0.0.0.0", 0);
    ASSERT_GE(server, 0);
    ASSERT_GE(client, 0);
    const uint16_t clientPort = ntohs(localName(client).sin_port);
    struct Case {
        std::string to, seenFrom;
        size_t size;
    } const cases[] = {
        {pair.ipA(), pair.ipA(), 1},
        {pair.ipA(), pair.ipA(), NETCON_DATAGRAM_PAYLOAD_MAX},
        {"127.0.0.1", "127.0.0.1", 0},
        {"127.1.2.3", "127.1.2.3", 500},
    };
    const unsigned long framesBefore = pair.framesAtoB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to + " size " + std::to_string(c.size));
        const std::vector<uint8_t> sent = pattern(c.size, 3);
        ASSERT_EQ(sendTo(client, sent, v4(c.to, 7200)), static_cast<ssize_t>(c.size));
        std::vector<uint8_t> got;
        struct sockaddr_in from;
        ASSERT_EQ(receive(server, got, &from), static_cast<ssize_t>(c.size));
        EXPECT_TRUE(got == sent);
        EXPECT_EQ(text(from), c.seenFrom + ":" + std::to_string(clientPort));
    }
    EXPECT_EQ(pair.framesAtoB(), framesBefore);  // nothing went out to the network
    kvnc_close(client);
    kvnc_close(server);
}

// A connected socket sends to its peer by default and takes only its
// peer's datagrams; clearing the peer takes everyone's again.
TEST(NetconDatagramTest, ConnectedSocketHearsOnlyItsPeer) {
    PortPair pair;
    const int server = udpOn(pair.nwidB(), "0.0.0.0", 7300);
    const int peer = udpOn(pair.nwidA(), "0.0.0.0", 7301);
    const int stranger = udpOn(pair.nwidA(), "0.0.0.0", 7302);
    ASSERT_GE(server, 0);
    ASSERT_GE(peer, 0);
    ASSERT_GE(stranger, 0);
    EXPECT_EQ(kvnc_udp_sendto(server, "x", 1, nullptr, 0), -1);
    EXPECT_EQ(errno, EDESTADDRREQ);
    const struct sockaddr_in peerAt = v4(pair.ipA(), 7301);
    ASSERT_EQ(kvnc_udp_connect(server, sa(peerAt), sizeof(peerAt)), 0) << std::strerror(errno);
    struct sockaddr_in named;
    socklen_t len = sizeof(named);
    ASSERT_EQ(kvnc_names(server, nullptr, nullptr, reinterpret_cast<struct sockaddr*>(&named), &len), 0);
    EXPECT_EQ(text(named), pair.ipA() + ":7301");

    std::vector<uint8_t> got;
    ASSERT_EQ(sendTo(stranger, pattern(5, 1), v4(pair.ipB(), 7300)), 5);
    ASSERT_EQ(sendTo(peer, pattern(6, 2), v4(pair.ipB(), 7300)), 6);
    EXPECT_EQ(receive(server, got), 6);  // the stranger's, sent first, never came
    EXPECT_TRUE(got == pattern(6, 2));
    ASSERT_EQ(kvnc_udp_sendto(server, "back", 4, nullptr, 0), 4);
    EXPECT_EQ(receive(peer, got), 4);

    struct sockaddr none;
    std::memset(&none, 0, sizeof(none));
    none.sa_family = AF_UNSPEC;
    ASSERT_EQ(kvnc_udp_connect(server, &none, sizeof(none)), 0);
    ASSERT_EQ(sendTo(stranger, pattern(7, 3), v4(pair.ipB(), 7300)), 7);
    EXPECT_EQ(receive(server, got), 7);
    len = sizeof(named);
    EXPECT_EQ(kvnc_names(server, nullptr, nullptr, reinterpret_cast<struct sockaddr*>(&named), &len), -1);
    EXPECT_EQ(errno, ENOTCONN);
    for (int fd : {server, peer, stranger}) kvnc_close(fd);
}

// A server that connects the socket a client reached it on, then binds a
// new one on the same port for the next client: each peer's datagrams go
// to its connected socket, everyone else's to the new one; a port held by
// an unconnected socket stays taken. Peers on the other port and on this
// one (handed over inside the port).
TEST(NetconDatagramTest, ConnectedAndUnconnectedSocketsShareAPort) {
    PortPair pair;
    struct Case {
        const char* where;
        bool remote;
        uint16_t port;
    } const cases[] = {{"peer on the other port", true, 7310}, {"peer on this port", false, 7320}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const uint64_t peerNet = c.remote ? pair.nwidA() : pair.nwidB();
        const std::string peerIp = c.remote ? pair.ipA() : pair.ipB();
        const int first = udpOn(pair.nwidB(), "0.0.0.0", c.port);
        const int peer = udpOn(peerNet, "0.0.0.0", static_cast<uint16_t>(c.port + 1));
        const int stranger = udpOn(peerNet, "0.0.0.0", static_cast<uint16_t>(c.port + 2));
        ASSERT_GE(first, 0) << std::strerror(errno);
        ASSERT_GE(peer, 0) << std::strerror(errno);
        ASSERT_GE(stranger, 0) << std::strerror(errno);
        EXPECT_EQ(udpOn(pair.nwidB(), "0.0.0.0", c.port), -1);  // held unconnected
        EXPECT_EQ(errno, EADDRINUSE);
        const struct sockaddr_in peerAt = v4(peerIp, static_cast<uint16_t>(c.port + 1));
        ASSERT_EQ(kvnc_udp_connect(first, sa(peerAt), sizeof(peerAt)), 0) << std::strerror(errno);
        const int second = udpOn(pair.nwidB(), "0.0.0.0", c.port);
        ASSERT_GE(second, 0) << std::strerror(errno);
        EXPECT_EQ(udpOn(pair.nwidB(), "0.0.0.0", c.port), -1);  // the second is unconnected
        EXPECT_EQ(errno, EADDRINUSE);

        const struct sockaddr_in server = v4(pair.ipB(), c.port);
        const auto peersGoTo = [&](int connected, int unconnected) {
            for (int round = 0; round < 2; ++round) {
                ASSERT_EQ(sendTo(stranger, pattern(5, 1), server), 5);
                ASSERT_EQ(sendTo(peer, pattern(6, 2), server), 6);
                std::vector<uint8_t> got;
                EXPECT_EQ(receive(connected, got), 6);
                EXPECT_TRUE(got == pattern(6, 2));
                EXPECT_EQ(receive(unconnected, got), 5);
                EXPECT_TRUE(got == pattern(5, 1));
            }
            std::vector<uint8_t> got;
            EXPECT_EQ(receive(unconnected, got, nullptr, 200), -1);  // the peer's went to the connected one only
            ASSERT_EQ(kvnc_udp_sendto(connected, "back", 4, nullptr, 0), 4);
            EXPECT_EQ(receive(peer, got), 4);
        };
        peersGoTo(first, second);
        // The roles swapped: the unconnected socket is now the older one.
        struct sockaddr none;
        std::memset(&none, 0, sizeof(none));
        none.sa_family = AF_UNSPEC;
        ASSERT_EQ(kvnc_udp_connect(second, sa(peerAt), sizeof(peerAt)), 0);
        ASSERT_EQ(kvnc_udp_connect(first, &none, sizeof(none)), 0);
        peersGoTo(second, first);
        for (int fd : {first, second, peer, stranger}) kvnc_close(fd);
    }
}

// Broadcast leaves only while the network's configuration carries it.
TEST(NetconDatagramTest, BroadcastLeavesOnlyWhereTheNetworkCarriesIt) {
    PortPair pair;
    const int server = udpOn(pair.nwidB(), "0.0.0.0", 7400);
    const int client = udpOn(pair.nwidA(), "0.0.0.0", 0);
    ASSERT_GE(server, 0);
    ASSERT_GE(client, 0);
    struct Case {
        bool enabled;
        std::string to;
    } const cases[] = {
        {false, "255.255.255.255"},
        {false, broadcastOf(pair.ipA())},
        {true, "255.255.255.255"},
        {true, broadcastOf(pair.ipA())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to + (c.enabled ? " enabled" : " disabled"));
        pair.a().setBroadcastEnabled(c.enabled);
        const unsigned long dropped = pair.a().datagramsDropped();
        ASSERT_EQ(sendTo(client, pattern(20, 9), v4(c.to, 7400)), 20);
        std::vector<uint8_t> got;
        if (c.enabled) {
            EXPECT_EQ(receive(server, got), 20);
            EXPECT_EQ(pair.a().datagramsDropped(), dropped);
        } else {
            EXPECT_TRUE(reaches(pair.a(), dropped + 1));
            EXPECT_EQ(receive(server, got, nullptr, 300), -1);
        }
    }
    kvnc_close(client);
    kvnc_close(server);
}

// Whatever a program writes into its data socket, the port drops what is
// not a datagram it may send and goes on with the next message.
TEST(NetconDatagramTest, MessagesThatAreNoDatagramAreDroppedAndTheSocketGoesOn) {
    PortPair pair;
    const int server = udpOn(pair.nwidA(), "0.0.0.0", 7500);
    const int client = udpOn(pair.nwidA(), "0.0.0.0", 0);
    ASSERT_GE(server, 0);
    ASSERT_GE(client, 0);
    auto message = [](uint16_t family, const std::string& ip, uint16_t port, size_t payload) {
        std::vector<uint8_t> m(NETCON_DATAGRAM_HEADER_SIZE + payload, 0x5a);
        NetconRpcAddress a;
        std::memset(&a, 0, sizeof(a));
        a.family = family;
        a.port_be = htons(port);
        if (!ip.empty()) ::inet_pton(AF_INET, ip.c_str(), a.addr);
        std::memcpy(m.data(), &a, sizeof(a));
        return m;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } const cases[] = {
        {"empty", {}},
        {"shorter than an address", std::vector<uint8_t>(NETCON_DATAGRAM_HEADER_SIZE - 1, 2)},
        {"unknown family", message(77, pair.ipA(), 7500, 4)},
        {"port 0", message(AF_INET, pair.ipB(), 0, 4)},
        {"no peer set", message(AF_UNSPEC, "", 0, 4)},
        {"IPv6 on an IPv4 socket", message(AF_INET6, "", 7500, 4)},
        {"payload over the largest", message(AF_INET, pair.ipA(), 7500, NETCON_DATAGRAM_PAYLOAD_MAX + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned long dropped = pair.a().datagramsDropped();
        ASSERT_EQ(::send(client, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(reaches(pair.a(), dropped + 1));
        std::vector<uint8_t> got;
        EXPECT_EQ(receive(server, got, nullptr, 100), -1);
    }
    const std::vector<uint8_t> good = message(AF_INET, pair.ipA(), 7500, 3);
    ASSERT_EQ(::send(client, good.data(), good.size(), 0), static_cast<ssize_t>(good.size()));
    std::vector<uint8_t> got;
    EXPECT_EQ(receive(server, got), 3);
    EXPECT_EQ(pair.a().datagramSocketCount(), 2u);
    kvnc_close(client);
    kvnc_close(server);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (pair.a().datagramSocketCount() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pair.a().datagramSocketCount(), 0u);  // the end of the data socket freed each
}

// Requests for sockets and binds a port cannot make are answered with the
// errno a kernel gives, and the port goes on answering.
TEST(NetconDatagramTest, ImpossibleSocketsAndBindsGetAKernelsErrno) {
    PortPair pair;
    RpcTestClient rpc(pair.a().name());
    ASSERT_TRUE(rpc.ok());
    struct SocketCase {
        int32_t family, type, err;
    } const sockets[] = {
        {AF_UNIX, SOCK_DGRAM, EAFNOSUPPORT}, {12345, SOCK_STREAM, EAFNOSUPPORT}, {-1, SOCK_DGRAM, EAFNOSUPPORT},
        {AF_INET, SOCK_RAW, ESOCKTNOSUPPORT}, {AF_INET6, SOCK_SEQPACKET, ESOCKTNOSUPPORT},
        {AF_INET, 99, EINVAL}, {AF_INET, -1, EINVAL}, {AF_INET6, 0x7fffffff, EINVAL},
    };
    for (const SocketCase& c : sockets) {
        SCOPED_TRACE("family " + std::to_string(c.family) + " type " + std::to_string(c.type));
        ASSERT_TRUE(rpc.send(rpc.socketExMsg(c.family, c.type)));
        EXPECT_EQ(rpc.passedDescriptor(), -1);
        const Retval r = rpc.retval();
        EXPECT_TRUE(r.got);
        EXPECT_EQ(r.value, -1);
        EXPECT_EQ(r.err, c.err);
    }
    const int taken = udpOn(pair.nwidA(), "0.0.0.0", 7600);
    ASSERT_GE(taken, 0);
    struct BindCase {
        const char* what;
        int32_t type;
        uint16_t family;
        const char* ip;
        uint16_t port;
        int32_t err;  // 0: bound, the reply is the port
    } const binds[] = {
        {"another host's address", SOCK_DGRAM, AF_INET, "10.9.9.9", 7601, EADDRNOTAVAIL},
        {"loopback, not this network's", SOCK_DGRAM, AF_INET, "127.0.0.1", 7601, EADDRNOTAVAIL},
        {"unknown family", SOCK_DGRAM, 77, nullptr, 7601, EAFNOSUPPORT},
        {"IPv6 on an IPv4 socket", SOCK_DGRAM, AF_INET6, "::", 7601, EAFNOSUPPORT},
        {"port in use", SOCK_DGRAM, AF_INET, "0.0.0.0", 7600, EADDRINUSE},
        {"own address", SOCK_DGRAM, AF_INET, pair.ipA().c_str(), 7602, 0},
        {"any, port picked", SOCK_DGRAM, AF_UNSPEC, nullptr, 0, 0},
        {"stream, another host's", SOCK_STREAM, AF_INET, "10.9.9.9", 7603, EADDRNOTAVAIL},
        {"stream, port picked", SOCK_STREAM, AF_INET, "0.0.0.0", 0, 0},
    };
    for (const BindCase& c : binds) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rpc.send(rpc.socketExMsg(AF_INET, c.type)));
        const int fd = rpc.passedDescriptor();
        ASSERT_GE(fd, 0);
        rpc.send(rpc.fdMsg(RPC_MAP, fd));
        ASSERT_TRUE(rpc.send(rpc.addrExMsg(RPC_BIND_EX, fd, c.family, c.ip, c.port)));
        Retval r = rpc.retval();
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.err, c.err);
        if (c.err) {
            EXPECT_EQ(r.value, -1);
        } else {
            EXPECT_TRUE(c.port ? r.value == c.port : r.value > 0) << r.value;
            // Bound once: a second bind is refused as a kernel refuses it.
            ASSERT_TRUE(rpc.send(rpc.addrExMsg(RPC_BIND_EX, fd, AF_INET, "0.0.0.0", 0)));
            r = rpc.retval();
            EXPECT_EQ(r.err, EINVAL);
        }
        ::close(fd);
    }
    const int fd = rpc.newSocket();
    EXPECT_GE(fd, 0);  // the port still answers
    ::close(fd);
    kvnc_close(taken);
}

// Requests about no socket, or with addresses a socket cannot take, are
// refused on their own and the RPC connection goes on.
TEST(NetconDatagramTest, RequestsAboutNoSocketOrAnImpossiblePeerAreRefused) {
    PortPair pair;
    RpcTestClient rpc(pair.a().name());
    ASSERT_TRUE(rpc.ok());
    auto names = [&rpc](int32_t fd) {
        NetconRpcNamesReply r;
        std::memset(&r, 0, sizeof(r));
        if (!rpc.send(rpc.fdMsg(RPC_NAMES, fd)) || !rpc.readable(3000) ||
            ::recv(rpc.fd(), &r, sizeof(r), MSG_WAITALL) != static_cast<ssize_t>(sizeof(r)))
            r.tag = 0;
        return r;
    };
    // Nothing made yet on this connection.
    const NetconRpcNamesReply none = names(12345);
    EXPECT_EQ(none.tag, RPC_NAMES_REPLY);
    EXPECT_EQ(int32_t{none.err}, EBADF);  // copied: the reply is packed
    for (int8_t command : {RPC_BIND_EX, RPC_CONNECT_EX}) {
        ASSERT_TRUE(rpc.send(rpc.addrExMsg(command, 12345, AF_INET, pair.ipB().c_str(), 9)));
        const Retval r = rpc.retval();
        EXPECT_EQ(r.value, -1);
        EXPECT_EQ(r.err, EBADF);
    }
    ASSERT_TRUE(rpc.send(rpc.socketExMsg(AF_INET, SOCK_DGRAM)));
    const int fd = rpc.passedDescriptor();
    ASSERT_GE(fd, 0);
    rpc.send(rpc.fdMsg(RPC_MAP, fd));
    struct PeerCase {
        const char* what;
        uint16_t family;
        const char* ip;
        int32_t err;
    } const peers[] = {
        {"unknown family", 77, nullptr, EAFNOSUPPORT},
        {"IPv6 peer of an IPv4 socket", AF_INET6, "fd00::1", EAFNOSUPPORT},
        {"a peer on the network", AF_INET, pair.ipB().c_str(), 0},
        {"no peer again", AF_UNSPEC, nullptr, 0},
    };
    for (const PeerCase& c : peers) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rpc.send(rpc.addrExMsg(RPC_CONNECT_EX, fd, c.family, c.ip, 9)));
        const Retval r = rpc.retval();
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.value, c.err ? -1 : 0);
    }
    const NetconRpcNamesReply own = names(fd);
    EXPECT_EQ(int32_t{own.err}, 0);
    EXPECT_EQ(uint16_t{own.local.family}, AF_INET);
    EXPECT_EQ(uint16_t{own.peer.family}, AF_UNSPEC);
    ::close(fd);
}

// The names of an accepted connection (asked under the name the library
// gave it) and of the connection that reached it match each other.
TEST(NetconDatagramTest, NamesOfAStreamAndOfTheConnectionItsListenerAccepted) {
    PortPair pair;
    const int listener = kvnc_listen(pair.nwidB(), 7700, 4);
    ASSERT_GE(listener, 0);
    const struct sockaddr_in to = v4(pair.ipB(), 7700);
    const int client = kvnc_connect_addr(pair.nwidA(), sa(to), sizeof(to), 5000);
    ASSERT_GE(client, 0) << std::strerror(errno);
    const int accepted = kvnc_accept(listener, 5000);
    ASSERT_GE(accepted, 0);
    struct sockaddr_in clientLocal, clientPeer, acceptedLocal, acceptedPeer;
    socklen_t l1 = sizeof(clientLocal), l2 = sizeof(clientPeer), l3 = sizeof(acceptedLocal), l4 = sizeof(acceptedPeer);
    ASSERT_EQ(kvnc_names(client, reinterpret_cast<struct sockaddr*>(&clientLocal), &l1,
                         reinterpret_cast<struct sockaddr*>(&clientPeer), &l2), 0) << std::strerror(errno);
    ASSERT_EQ(kvnc_names(accepted, reinterpret_cast<struct sockaddr*>(&acceptedLocal), &l3,
                         reinterpret_cast<struct sockaddr*>(&acceptedPeer), &l4), 0) << std::strerror(errno);
    EXPECT_EQ(text(clientPeer), pair.ipB() + ":7700");
    EXPECT_EQ(text(acceptedLocal), pair.ipB() + ":7700");
    EXPECT_EQ(text(acceptedPeer), text(clientLocal));
    EXPECT_EQ(l4, sizeof(struct sockaddr_in));
    // A listener has a name of its own and no peer, as on a kernel.
    struct sockaddr_in listenerLocal, listenerPeer;
    socklen_t l5 = sizeof(listenerLocal), l6 = sizeof(listenerPeer);
    ASSERT_EQ(kvnc_names(listener, reinterpret_cast<struct sockaddr*>(&listenerLocal), &l5, nullptr, nullptr), 0);
    EXPECT_EQ(text(listenerLocal), pair.ipB() + ":7700");
    EXPECT_EQ(kvnc_names(listener, nullptr, nullptr, reinterpret_cast<struct sockaddr*>(&listenerPeer), &l6), -1);
    EXPECT_EQ(errno, ENOTCONN);
    ASSERT_EQ(::write(client, "hi", 2), 2);  // and the stream works
    char b[2];
    EXPECT_EQ(::read(accepted, b, 2), 2);
    kvnc_close(accepted);
    kvnc_close(client);
    kvnc_close(listener);
}

// Datagram sockets count against their user's share of the service's
// descriptors as streams do.
TEST(NetconDatagramTest, DatagramSocketsCountAgainstTheUsersShare) {
    PortPair pair;
    constexpr unsigned SHARE = 24;
    RpcClientBudget::setLimit(SHARE);
    struct Restore {
        ~Restore() { RpcClientBudget::setLimit(0); }
    } restore;
    std::vector<int> fds;
    int fd;
    while (fds.size() < SHARE && (fd = kvnc_udp_open(pair.nwidA(), AF_INET, nullptr, 0)) >= 0) fds.push_back(fd);
    EXPECT_EQ(fds.size(), SHARE / 2);  // each holds its RPC connection and its data socket
    EXPECT_EQ(kvnc_udp_open(pair.nwidA(), AF_INET, nullptr, 0), -1);
    for (int f : fds) kvnc_close(f);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (RpcClientBudget::held(::geteuid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RpcClientBudget::held(::geteuid()), 0u);
    fd = kvnc_udp_open(pair.nwidA(), AF_INET, nullptr, 0);
    EXPECT_GE(fd, 0);
    kvnc_close(fd);
}

}  // namespace test
}  // namespace kv
