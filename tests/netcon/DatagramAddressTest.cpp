// A datagram's address on its way between the program and the port: the
// program's socket addresses in either family, the address leading each
// message on the port's descriptor, and the errors a kernel UDP socket
// gives before anything is sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "netcon/NetconRpcProtocol.h"
#include "netcon/intercept/DatagramSockets.hpp"
#include "netcon/intercept/InterceptConfig.hpp"
#include "netcon/intercept/SocketAddress.hpp"

namespace {

sockaddr_in v4(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const char* text, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

NetconRpcAddress portForm(int family, const char* text, uint16_t port) {
    NetconRpcAddress a{};
    a.family = static_cast<uint16_t>(family);
    a.port_be = htons(port);
    if (text) inet_pton(family, text, a.addr);
    return a;
}

std::string show(const NetconRpcAddress& a) {
    char text[64];
    kvi::formatAddress(a, text, sizeof(text));
    return std::to_string(a.family) + " " + text;
}

TEST(DatagramAddressTest, ProgramAddressesInThePortsForm) {
    const sockaddr_in plain = v4("10.1.2.3", 53);
    const sockaddr_in6 mapped = v6("::ffff:10.1.2.3", 53);
    const sockaddr_in6 real6 = v6("fd00:1::7", 443);
    const sockaddr_in6 any6 = v6("::", 9);
    struct Row {
        const char* label;
        const void* addr;
        socklen_t len;
        bool ok;
        NetconRpcAddress expected;
    };
    const std::vector<Row> rows = {
        {"IPv4", &plain, sizeof(plain), true, portForm(AF_INET, "10.1.2.3", 53)},
        {"IPv4-mapped is IPv4", &mapped, sizeof(mapped), true, portForm(AF_INET, "10.1.2.3", 53)},
        {"IPv6", &real6, sizeof(real6), true, portForm(AF_INET6, "fd00:1::7", 443)},
        {"IPv6 wildcard stays IPv6", &any6, sizeof(any6), true, portForm(AF_INET6, "::", 9)},
        {"IPv4 cut short", &plain, sizeof(plain) - 1, false, {}},
        {"IPv6 cut short", &real6, sizeof(sockaddr_in), false, {}},
        {"null", nullptr, 16, false, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        NetconRpcAddress got;
        ASSERT_EQ(kvi::toPortAddress(static_cast<const sockaddr*>(r.addr), r.len, got), r.ok);
        if (r.ok) {
            EXPECT_EQ(show(got), show(r.expected));
        }
    }
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    NetconRpcAddress got;
    EXPECT_FALSE(kvi::toPortAddress(reinterpret_cast<sockaddr*>(&local), sizeof(local), got));
}

TEST(DatagramAddressTest, PortAddressesAsTheProgramsSocketReportsThem) {
    struct Row {
        const char* label;
        int socketFamily;
        NetconRpcAddress a;
        const char* text;  // as inet_ntop gives it in the socket's family
        socklen_t size;
    };
    const std::vector<Row> rows = {
        {"IPv4 on IPv4", AF_INET, portForm(AF_INET, "10.1.2.3", 53), "10.1.2.3", sizeof(sockaddr_in)},
        {"IPv4 on IPv6 is mapped", AF_INET6, portForm(AF_INET, "10.1.2.3", 53), "::ffff:10.1.2.3",
         sizeof(sockaddr_in6)},
        {"IPv4 wildcard on IPv6", AF_INET6, portForm(AF_INET, "0.0.0.0", 53), "::", sizeof(sockaddr_in6)},
        {"IPv6", AF_INET6, portForm(AF_INET6, "fd00:1::7", 53), "fd00:1::7", sizeof(sockaddr_in6)},
        {"none on IPv4", AF_INET, portForm(AF_UNSPEC, nullptr, 53), "0.0.0.0", sizeof(sockaddr_in)},
        {"none on IPv6", AF_INET6, portForm(AF_UNSPEC, nullptr, 53), "::", sizeof(sockaddr_in6)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        sockaddr_storage out;
        std::memset(&out, 0xee, sizeof(out));
        socklen_t len = sizeof(out);
        kvi::toProgramAddress(r.socketFamily, r.a, reinterpret_cast<sockaddr*>(&out), &len);
        ASSERT_EQ(len, r.size);
        ASSERT_EQ(out.ss_family, r.socketFamily);
        char text[INET6_ADDRSTRLEN];
        const void* bits = r.socketFamily == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&out)->sin6_addr)
                                                      : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&out)->sin_addr);
        EXPECT_STREQ(inet_ntop(r.socketFamily, bits, text, sizeof(text)), r.text);
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&out)->sin_port, htons(53));
    }
    // A short buffer gets what fits and learns the full size, as from the kernel.
    unsigned char small[6];
    std::memset(small, 0xee, sizeof(small));
    socklen_t len = sizeof(small);
    kvi::toProgramAddress(AF_INET6, portForm(AF_INET6, "fd00::1", 53), reinterpret_cast<sockaddr*>(small), &len);
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    sa_family_t family;
    std::memcpy(&family, small, sizeof(family));
    EXPECT_EQ(family, AF_INET6);
}

// The port's end and the program's end of a datagram socket, as the port
// makes them.
class DatagramMessages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_), 0);
        cfg_.enabled = true;
        cfg_.ranges = kvi::parseAddressRanges("10.1.2.3/24");
        cfg_.ranges6 = kvi::parseAddressRanges6("fd00:1::3/64");
    }
    void TearDown() override {
        for (int fd : pair_) if (fd >= 0) close(fd);
    }
    int program() const { return pair_[0]; }
    int port() const { return pair_[1]; }

    ssize_t send(const kvi::DatagramEnd& end, const void* to, socklen_t tolen, size_t size, int flags = 0) {
        std::vector<char> payload(size, 'p');
        iovec iov{payload.data(), payload.size()};
        msghdr m{};
        m.msg_name = const_cast<void*>(to);
        m.msg_namelen = tolen;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        return kvi::sendDatagram(cfg_, program(), end, &m, flags);
    }

    // What the port reads: the address, then the payload's size.
    std::pair<NetconRpcAddress, ssize_t> portReads() {
        std::vector<char> buf(70000);
        const ssize_t n = recv(port(), buf.data(), buf.size(), MSG_DONTWAIT);
        NetconRpcAddress a{};
        if (n >= static_cast<ssize_t>(sizeof(a))) std::memcpy(&a, buf.data(), sizeof(a));
        return {a, n - static_cast<ssize_t>(sizeof(a))};
    }

    void portSends(const NetconRpcAddress& from, const std::string& payload) {
        std::string message(reinterpret_cast<const char*>(&from), sizeof(from));
        message += payload;
        ASSERT_EQ(::send(port(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    }

    int pair_[2] = {-1, -1};
    kvi::InterceptConfig cfg_;
};

TEST_F(DatagramMessages, SendsCheckedAsTheKernelChecksThem) {
    const sockaddr_in onNet = v4("10.1.2.9", 53), offNet = v4("192.0.2.1", 53), portZero = v4("10.1.2.9", 0);
    const sockaddr_in subnetBroadcast = v4("10.1.2.255", 67), allBroadcast = v4("255.255.255.255", 67);
    const sockaddr_in6 onNet6 = v6("fd00:1::9", 53), mapped = v6("::ffff:10.1.2.9", 53);
    const kvi::DatagramEnd unconnected4{AF_INET, false, AF_UNSPEC}, connected4{AF_INET, true, AF_INET},
        unconnected6{AF_INET6, false, AF_UNSPEC}, connected6{AF_INET6, true, AF_INET6};
    struct Row {
        const char* label;
        kvi::DatagramEnd end;
        const void* to;
        socklen_t tolen;
        size_t size;
        int error;                 // 0: sent
        NetconRpcAddress header;   // as the port reads it when sent
    };
    const std::vector<Row> rows = {
        {"to an address", unconnected4, &onNet, sizeof(onNet), 5, 0, portForm(AF_INET, "10.1.2.9", 53)},
        {"largest payload", unconnected4, &onNet, sizeof(onNet), NETCON_DATAGRAM_PAYLOAD_MAX, 0,
         portForm(AF_INET, "10.1.2.9", 53)},
        {"empty payload", unconnected4, &onNet, sizeof(onNet), 0, 0, portForm(AF_INET, "10.1.2.9", 53)},
        {"connected, no address: the peer", connected4, nullptr, 0, 3, 0, portForm(AF_UNSPEC, nullptr, 0)},
        {"IPv6", unconnected6, &onNet6, sizeof(onNet6), 4, 0, portForm(AF_INET6, "fd00:1::9", 53)},
        {"IPv4-mapped from IPv6", unconnected6, &mapped, sizeof(mapped), 4, 0, portForm(AF_INET, "10.1.2.9", 53)},
        {"IPv4 address on IPv6", unconnected6, &onNet, sizeof(onNet), 4, 0, portForm(AF_INET, "10.1.2.9", 53)},
        {"largest IPv6 payload", unconnected6, &onNet6, sizeof(onNet6), kvi::STACK_IPV6_PAYLOAD_MAX, 0,
         portForm(AF_INET6, "fd00:1::9", 53)},
        {"largest IPv4 payload from IPv6", unconnected6, &mapped, sizeof(mapped), NETCON_DATAGRAM_PAYLOAD_MAX, 0,
         portForm(AF_INET, "10.1.2.9", 53)},
        {"no address, no peer", unconnected4, nullptr, 0, 3, EDESTADDRREQ, {}},
        {"one byte too many to IPv6", unconnected6, &onNet6, sizeof(onNet6), kvi::STACK_IPV6_PAYLOAD_MAX + 1, EMSGSIZE,
         {}},
        {"one byte too many to an IPv6 peer", connected6, nullptr, 0, kvi::STACK_IPV6_PAYLOAD_MAX + 1, EMSGSIZE, {}},
        {"one byte too many", unconnected4, &onNet, sizeof(onNet), NETCON_DATAGRAM_PAYLOAD_MAX + 1, EMSGSIZE, {}},
        {"off the network", unconnected4, &offNet, sizeof(offNet), 3, ENETUNREACH, {}},
        {"port 0", unconnected4, &portZero, sizeof(portZero), 3, EINVAL, {}},
        {"IPv6 on IPv4", unconnected4, &onNet6, sizeof(onNet6), 3, EAFNOSUPPORT, {}},
        {"address cut short", unconnected4, &onNet, 8, 3, EINVAL, {}},
        {"subnet broadcast without SO_BROADCAST", unconnected4, &subnetBroadcast, sizeof(subnetBroadcast), 3, EACCES, {}},
        {"broadcast without SO_BROADCAST", unconnected4, &allBroadcast, sizeof(allBroadcast), 3, EACCES, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        errno = 0;
        const ssize_t n = send(r.end, r.to, r.tolen, r.size);
        if (r.error) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, r.error);
            char byte;
            EXPECT_EQ(recv(port(), &byte, 1, MSG_DONTWAIT), -1) << "nothing may reach the port";
            continue;
        }
        ASSERT_EQ(n, static_cast<ssize_t>(r.size)) << std::strerror(errno);
        const auto [header, size] = portReads();
        EXPECT_EQ(show(header), show(r.header));
        EXPECT_EQ(size, static_cast<ssize_t>(r.size));
    }
    // With SO_BROADCAST (set on the program's descriptor, as setsockopt does).
    const int on = 1;
    ASSERT_EQ(setsockopt(program(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)), 0);
    for (const sockaddr_in* to : {&subnetBroadcast, &allBroadcast}) {
        ASSERT_EQ(send(unconnected4, to, sizeof(*to), 2), 2);
        EXPECT_EQ(portReads().second, 2);
    }
}

TEST_F(DatagramMessages, MoreBuffersThanTheKernelTakesAreRefusedBothWays) {
    // One more than a call may carry: the address rides in front of them.
    std::vector<iovec> iov(UIO_MAXIOV + 1);
    char byte = 'x';
    for (iovec& v : iov) v = {&byte, 1};
    const sockaddr_in onNet = v4("10.1.2.9", 53);
    for (const bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "send" : "receive");
        msghdr m{};
        m.msg_name = sending ? const_cast<sockaddr_in*>(&onNet) : nullptr;
        m.msg_namelen = sending ? sizeof(onNet) : 0;
        m.msg_iov = iov.data();
        m.msg_iovlen = iov.size();
        errno = 0;
        const ssize_t n = sending ? kvi::sendDatagram(cfg_, program(), {AF_INET, false, AF_UNSPEC}, &m, 0)
                                  : kvi::recvDatagram(program(), {AF_INET, false, AF_UNSPEC}, &m, MSG_DONTWAIT);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, EMSGSIZE);
    }
}

TEST_F(DatagramMessages, FullSocketIsEagainWithoutWaiting) {
    const sockaddr_in onNet = v4("10.1.2.9", 53);
    const int small = 4096;
    setsockopt(program(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ssize_t n = 0;
    int sent = 0;
    for (; sent < 10000 && (n = send({AF_INET, false, AF_UNSPEC}, &onNet, sizeof(onNet), 1000, MSG_DONTWAIT)) > 0; ++sent) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(sent, 0);
}

TEST_F(DatagramMessages, ReceivesCutNamedAndPeekedAsFromTheKernel) {
    const NetconRpcAddress from4 = portForm(AF_INET, "10.1.2.9", 5353);
    const NetconRpcAddress from6 = portForm(AF_INET6, "fd00:1::9", 5353);
    struct Row {
        const char* label;
        int family;
        NetconRpcAddress from;
        std::string payload;
        size_t buffer;
        int flags;
        ssize_t result;
        bool truncated;
        const char* name;  // the source as the socket reports it
    };
    const std::vector<Row> rows = {
        {"whole", AF_INET, from4, "hello", 64, 0, 5, false, "10.1.2.9"},
        {"empty datagram", AF_INET, from4, "", 64, 0, 0, false, "10.1.2.9"},
        {"cut to the buffer", AF_INET, from4, "hello world", 5, 0, 5, true, "10.1.2.9"},
        {"cut, MSG_TRUNC gives the whole size", AF_INET, from4, "hello world", 5, MSG_TRUNC, 11, true, "10.1.2.9"},
        {"IPv4 source on IPv6 socket", AF_INET6, from4, "x", 8, 0, 1, false, "::ffff:10.1.2.9"},
        {"IPv6 source", AF_INET6, from6, "xyz", 8, 0, 3, false, "fd00:1::9"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        portSends(r.from, r.payload);
        std::vector<char> buf(r.buffer + 1, '#');
        sockaddr_storage name{};
        iovec iov{buf.data(), r.buffer};
        msghdr m{};
        m.msg_name = &name;
        m.msg_namelen = sizeof(name);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_controllen = 99;  // no ancillary data is ever given
        const ssize_t n = kvi::recvDatagram(program(), {r.family, false, AF_UNSPEC}, &m, r.flags);
        ASSERT_EQ(n, r.result) << std::strerror(errno);
        EXPECT_EQ((m.msg_flags & MSG_TRUNC) != 0, r.truncated);
        EXPECT_EQ(m.msg_controllen, 0u);
        EXPECT_EQ(std::string(buf.data(), std::min<size_t>(r.buffer, r.payload.size())),
                  r.payload.substr(0, r.buffer));
        EXPECT_EQ(buf[r.buffer], '#') << "written past the buffer";
        char text[INET6_ADDRSTRLEN];
        const void* bits = r.family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&name)->sin6_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&name)->sin_addr);
        EXPECT_STREQ(inet_ntop(r.family, bits, text, sizeof(text)), r.name);
        EXPECT_EQ(m.msg_namelen, r.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&name)->sin_port, htons(5353));
    }
}

TEST_F(DatagramMessages, PeekLeavesTheDatagramAndNonDatagramsAreSkipped) {
    // Shorter than an address, then of no family: neither is a datagram.
    ASSERT_EQ(::send(port(), "short", 5, 0), 5);
    NetconRpcAddress bad = portForm(AF_INET, "10.1.2.9", 1);
    bad.family = AF_UNIX;
    portSends(bad, "nope");
    portSends(portForm(AF_INET, "10.1.2.9", 7), "first");
    portSends(portForm(AF_INET, "10.1.2.9", 7), "second");
    const kvi::DatagramEnd end{AF_INET, false, AF_UNSPEC};
    for (const auto& [flags, expected] : std::vector<std::pair<int, std::string>>{
             {MSG_PEEK, "first"}, {MSG_PEEK, "first"}, {0, "first"}, {0, "second"}}) {
        char buf[16] = {};
        iovec iov{buf, sizeof(buf)};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        ASSERT_EQ(kvi::recvDatagram(program(), end, &m, flags), static_cast<ssize_t>(expected.size()));
        EXPECT_EQ(std::string(buf), expected);
    }
    char buf[4];
    iovec iov{buf, sizeof(buf)};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    EXPECT_EQ(kvi::recvDatagram(program(), end, &m, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The port ending the socket is the network gone, not an empty datagram.
    close(pair_[1]);
    pair_[1] = -1;
    EXPECT_EQ(kvi::recvDatagram(program(), end, &m, 0), -1);
    EXPECT_EQ(errno, ENETDOWN);
}

// A socket that asked for IPV6_RECVPKTINFO learns where each datagram was
// sent to, in the family of its source (servers that check it drop the
// query otherwise); never past the room the program gave.
TEST_F(DatagramMessages, DestinationGivenWhereAskedAndWhereItFits) {
    kvi::DatagramEnd asking{AF_INET6, false, AF_UNSPEC};
    asking.wantsDestination = true;
    asking.sentTo4 = portForm(AF_INET, "10.1.2.3", 0);
    asking.sentTo6 = portForm(AF_INET6, "fd00:1::3", 0);
    const kvi::DatagramEnd notAsking{AF_INET6, false, AF_UNSPEC};
    struct Row {
        const char* label;
        const kvi::DatagramEnd& end;
        NetconRpcAddress from;
        size_t room;
        const char* sentTo;  // null: no ancillary data
        bool cut;
    };
    const std::vector<Row> rows = {
        {"IPv6 source", asking, portForm(AF_INET6, "fd00:1::9", 5353), 64, "fd00:1::3", false},
        {"IPv4 source", asking, portForm(AF_INET, "10.1.2.9", 5353), 64, "::ffff:10.1.2.3", false},
        {"exactly the room", asking, portForm(AF_INET6, "fd00:1::9", 5353), CMSG_SPACE(sizeof(in6_pktinfo)),
         "fd00:1::3", false},
        {"too little room", asking, portForm(AF_INET6, "fd00:1::9", 5353), CMSG_SPACE(sizeof(in6_pktinfo)) - 1,
         nullptr, true},
        {"no room", asking, portForm(AF_INET6, "fd00:1::9", 5353), 0, nullptr, true},
        {"not asked for", notAsking, portForm(AF_INET6, "fd00:1::9", 5353), 64, nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        portSends(r.from, "query");
        char buf[16];
        iovec iov{buf, sizeof(buf)};
        std::vector<unsigned char> control(r.room + 8, 0xee);
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = r.room ? control.data() : nullptr;
        m.msg_controllen = r.room;
        ASSERT_EQ(kvi::recvDatagram(program(), r.end, &m, 0), 5) << std::strerror(errno);
        EXPECT_EQ((m.msg_flags & MSG_CTRUNC) != 0, r.cut);
        EXPECT_EQ(control[r.room], 0xee) << "written past the room";
        if (!r.sentTo) {
            EXPECT_EQ(m.msg_controllen, 0u);
            continue;
        }
        const cmsghdr* c = CMSG_FIRSTHDR(&m);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->cmsg_level, IPPROTO_IPV6);
        EXPECT_EQ(c->cmsg_type, IPV6_PKTINFO);
        ASSERT_EQ(c->cmsg_len, CMSG_LEN(sizeof(in6_pktinfo)));
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        char text[INET6_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET6, &info.ipi6_addr, text, sizeof(text)), r.sentTo);
        EXPECT_NE(info.ipi6_ifindex, 0u);  // an interface that exists: servers look its name up
        EXPECT_EQ(CMSG_NXTHDR(&m, const_cast<cmsghdr*>(c)), nullptr);
    }
}

TEST(DatagramAddressTest, BindAndBroadcastDecisions) {
    kvi::InterceptConfig cfg;
    cfg.ranges = kvi::parseAddressRanges("10.1.2.3/24,172.16.0.1/32");
    cfg.ranges6 = kvi::parseAddressRanges6("fd00:1::3/64");
    struct Row {
        NetconRpcAddress a;
        bool own, routed, broadcast;
    };
    const std::vector<Row> rows = {
        {portForm(AF_INET, "10.1.2.3", 1), true, true, false},
        {portForm(AF_INET, "10.1.2.255", 1), false, true, true},
        {portForm(AF_INET, "255.255.255.255", 1), false, false, true},
        {portForm(AF_INET, "172.16.0.1", 1), true, true, false},  // a /32 has no broadcast
        {portForm(AF_INET, "10.1.3.255", 1), false, false, false},
        {portForm(AF_INET6, "fd00:1::3", 1), true, true, false},
        {portForm(AF_INET6, "fd00:1::ffff", 1), false, true, false},
        {portForm(AF_INET6, "fd00:2::3", 1), false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(show(r.a));
        EXPECT_EQ(kvi::isOwnAddress(cfg, r.a), r.own);
        EXPECT_EQ(kvi::routesToNetwork(cfg, r.a), r.routed);
        EXPECT_EQ(kvi::isBroadcast(cfg, r.a), r.broadcast);
    }
    EXPECT_TRUE(kvi::wantsBind(cfg, portForm(AF_INET, "10.1.2.3", 53)));
    EXPECT_FALSE(kvi::wantsBind(cfg, kvi::anyAddress(AF_INET)));
    cfg.listenOnAny = true;
    EXPECT_TRUE(kvi::wantsBind(cfg, kvi::anyAddress(AF_INET6)));
    // The own address of the destination's family, the port kept.
    EXPECT_EQ(show(kvi::withOwnAddress(cfg, portForm(AF_INET6, "::", 80))), show(portForm(AF_INET6, "fd00:1::3", 80)));
    EXPECT_EQ(show(kvi::withOwnAddress(cfg, portForm(AF_INET, "0.0.0.0", 80))), show(portForm(AF_INET, "10.1.2.3", 80)));
}

}  // namespace
