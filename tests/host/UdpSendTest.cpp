#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/UdpSend.hpp"

namespace kv {
namespace {

// The TTL a datagram arrived with, read through IP_RECVTTL; -1 if none.
int receivedTtl(int fd, char* payload, size_t size) {
    iovec part{payload, size};
    alignas(cmsghdr) char control[64];
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    if (recvmsg(fd, &m, 0) < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            int ttl;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
            return ttl;
        }
    }
    return -1;
}

// A UDP socket on loopback that reports TTLs and gives up reading after
// 5 s; its address goes to at.
int loopbackReceiver(InetAddress& at) {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    if (rx < 0) return -1;
    const int on = 1;
    setsockopt(rx, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    timeval wait{5, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(here);
    if (bind(rx, reinterpret_cast<sockaddr*>(&here), sizeof(here)) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr*>(&here), &len) != 0) {
        close(rx);
        return -1;
    }
    at = InetAddress(reinterpret_cast<sockaddr*>(&here));
    return rx;
}

// A requested TTL applies to its own datagram only: the next one without a
// request leaves with the socket's default again.
TEST(UdpSendTest, TtlTravelsWithItsDatagramOnly) {
    InetAddress to;
    const int rx = loopbackReceiver(to), tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    int defaultTtl = 0;
    socklen_t len = sizeof(defaultTtl);
    getsockopt(tx, IPPROTO_IP, IP_TTL, &defaultTtl, &len);

    struct Row {
        unsigned ttl;
        int expected;
    } rows[] = {{2, 2}, {0, defaultTtl}, {255, 255}, {1000, 255}, {0, defaultTtl}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ttl);
        ASSERT_TRUE(sendUdp(tx, to, "ping", 4, r.ttl));
        char got[8] = {};
        EXPECT_EQ(receivedTtl(rx, got, sizeof(got)), r.expected);
        EXPECT_EQ(std::string(got, 4), "ping");
    }
    close(rx);
    close(tx);
}

// A batch mixes sockets and destinations; a datagram the kernel refuses
// (here an IPv6 destination on an IPv4 socket) is passed over, and the
// rest still leave, in order and each with its own TTL.
TEST(UdpSendTest, BatchPassesOverARefusedDatagramAndSendsTheRest) {
    InetAddress toA, toB;
    const int rxA = loopbackReceiver(toA), rxB = loopbackReceiver(toB);
    const int tx1 = socket(AF_INET, SOCK_DGRAM, 0), tx2 = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rxA, 0);
    ASSERT_GE(rxB, 0);
    ASSERT_GE(tx1, 0);
    ASSERT_GE(tx2, 0);
    const InetAddress refused(InetAddress::LO6.ipBytes(), 16, toA.port());
    struct Row {
        int fd;
        const InetAddress* to;
        unsigned ttl;
        const char* text;
    } rows[] = {{tx1, &toA, 3, "a0"}, {tx1, &toA, 0, "a1"}, {tx1, &refused, 0, "xx"},
                {tx1, &toB, 9, "b0"}, {tx2, &toA, 4, "a2"}, {tx1, &toA, 5, "a3"}};
    std::vector<OutputPacket> batch;
    for (const Row& r : rows) {
        OutputPacket p;
        p.descriptor = r.fd;
        p.to = r.to;
        p.ttl = r.ttl;
        p.data = r.text;
        p.length = 2;
        batch.push_back(p);
    }
    EXPECT_EQ(sendUdpBatch(batch.data(), batch.size()), batch.size() - 1);

    struct Expected {
        int fd;
        const char* text;
        unsigned ttl;
    } expected[] = {{rxA, "a0", 3}, {rxA, "a1", 0}, {rxA, "a2", 4}, {rxA, "a3", 5}, {rxB, "b0", 9}};
    int defaultTtl = 0;
    socklen_t len = sizeof(defaultTtl);
    getsockopt(tx1, IPPROTO_IP, IP_TTL, &defaultTtl, &len);
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.text);
        char got[8] = {};
        EXPECT_EQ(receivedTtl(e.fd, got, sizeof(got)), e.ttl ? int(e.ttl) : defaultTtl);
        EXPECT_EQ(std::string(got, 2), e.text);
    }
    for (int fd : {rxA, rxB, tx1, tx2}) close(fd);
}

}  // namespace
}  // namespace kv
