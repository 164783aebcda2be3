#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/UdpSend.hpp"
#include "tests/host/UdpTestSockets.hpp"

namespace kv {
namespace {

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
