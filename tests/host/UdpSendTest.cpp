#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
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

// Runs to one destination with one TTL and equal lengths may leave as one
// segmented send; whatever the kernel did with them, the receiver sees every
// datagram at its own length, in order, with its own TTL: a run ends at a
// shorter datagram (which it still carries), before a longer one, at another
// destination or TTL, and at the limits of one message.
TEST(UdpSendTest, RunsOfLikeDatagramsArriveAsTheDatagramsTheyWere) {
    struct Piece {
        int to;  // 0 or 1
        unsigned ttl;
        unsigned length;
        unsigned times;
    };
    const struct {
        const char* label;
        std::vector<Piece> pieces;
    } rows[] = {
        {"equal lengths", {{0, 0, 200, 10}}},
        {"a shorter one ends the run", {{0, 0, 200, 3}, {0, 0, 150, 1}, {0, 0, 200, 3}}},
        {"a longer one starts a new run", {{0, 0, 150, 3}, {0, 0, 200, 3}}},
        {"head and tail pairs", {{0, 0, 300, 1}, {0, 0, 290, 1}, {0, 0, 300, 1}, {0, 0, 290, 1}, {0, 0, 300, 1}}},
        {"destinations alternate", {{0, 0, 100, 2}, {1, 0, 100, 2}, {0, 0, 100, 2}}},
        {"TTL changes", {{0, 0, 100, 2}, {0, 3, 100, 2}, {0, 0, 100, 1}}},
        {"more than one message holds", {{0, 0, 64, 70}}},
        {"more than one call holds", {{0, 0, 10, 40}, {1, 0, 10, 40}, {0, 0, 10, 70}}},
    };
    InetAddress to[2];
    const int rx[2] = {loopbackReceiver(to[0]), loopbackReceiver(to[1])};
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx[0], 0);
    ASSERT_GE(rx[1], 0);
    ASSERT_GE(tx, 0);
    int defaultTtl = 0;
    socklen_t len = sizeof(defaultTtl);
    getsockopt(tx, IPPROTO_IP, IP_TTL, &defaultTtl, &len);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        std::vector<std::string> payloads;
        std::vector<OutputPacket> batch;
        std::vector<Piece> each;
        for (const Piece& p : r.pieces)
            for (unsigned k = 0; k < p.times; ++k) {
                std::string text(p.length, char('a' + payloads.size() % 26));
                text.replace(0, std::min<size_t>(4, text.size()), std::to_string(1000 + payloads.size()));
                payloads.push_back(text);
                each.push_back(p);
            }
        for (size_t k = 0; k < payloads.size(); ++k) {
            OutputPacket o;
            o.descriptor = tx;
            o.to = &to[each[k].to];
            o.ttl = each[k].ttl;
            o.data = payloads[k].data();
            o.length = unsigned(payloads[k].size());
            batch.push_back(o);
        }
        EXPECT_EQ(batch.size(), sendUdpBatch(batch.data(), batch.size()));
        for (int side = 0; side < 2; ++side) {
            for (size_t k = 0; k < payloads.size(); ++k) {
                if (each[k].to != side) continue;
                SCOPED_TRACE(k);
                char got[512];
                size_t length = 0;
                EXPECT_EQ(receivedTtl(rx[side], got, sizeof(got), &length), each[k].ttl ? int(each[k].ttl) : defaultTtl);
                EXPECT_EQ(payloads[k], std::string(got, length));
            }
        }
    }
    for (int fd : {rx[0], rx[1], tx}) close(fd);
}

// Heads of packets cut into pieces leave first, then the rest, each in the
// order given: every packet still completes (at its last piece) in the order
// it was sent, and the equal-length heads make one run. A head whose own
// fragment went before it (a relayed one), or one sent with a TTL, stays.
TEST(UdpSendTest, HeadsOfCutPacketsLeaveFirstAndPacketsCompleteInOrder) {
    // 'H' head, 'F' fragment, 'S' a packet in one datagram, 'T' a head with a
    // TTL; the digit is the packet.
    const struct {
        const char* label;
        const char* sent;
        const char* arrives;
    } rows[] = {
        {"heads and fragments", "H1 F1 H2 F2 H3 F3", "H1 H2 H3 F1 F2 F3"},
        {"a whole packet between", "H1 F1 S2 H3 F3", "H1 H3 F1 S2 F3"},
        {"a fragment before its head", "F1 H1 H2 F2", "H2 F1 H1 F2"},
        {"a head with a TTL stays", "T1 F1 H2 F2", "H2 T1 F1 F2"},
        {"no heads", "S1 S2 F3 S4", "S1 S2 F3 S4"},
    };
    InetAddress to;
    const int rx = loopbackReceiver(to), tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    auto datagramOf = [](const std::string& name) {
        std::string d(name[0] == 'F' ? 1410 : name[0] == 'S' ? 100 : 1444, '\0');
        d[0] = name[1];  // the packet id's first byte; the rest stay zero
        d.replace(40, 2, name);
        d[13] = name[0] == 'F' ? char(0xff) : char(0x01);
        if (name[0] == 'H' || name[0] == 'T') d[18] = 0x40;
        return d;
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        std::vector<std::string> names, payloads;
        std::istringstream in(r.sent);
        for (std::string n; in >> n;) {
            names.push_back(n);
            payloads.push_back(datagramOf(n));
        }
        std::vector<OutputPacket> batch;
        for (size_t k = 0; k < names.size(); ++k) {
            OutputPacket o;
            o.descriptor = tx;
            o.to = &to;
            o.ttl = names[k][0] == 'T' ? 9 : 0;
            o.data = payloads[k].data();
            o.length = unsigned(payloads[k].size());
            batch.push_back(o);
        }
        EXPECT_EQ(batch.size(), sendUdpBatch(batch.data(), batch.size()));
        std::string arrived;
        for (size_t k = 0; k < names.size(); ++k) {
            char got[1500];
            size_t length = 0;
            receivedTtl(rx, got, sizeof(got), &length);
            const std::string d(got, length);
            const std::string name = d.substr(40, 2);
            EXPECT_EQ(datagramOf(name), d) << name;
            arrived += (arrived.empty() ? "" : " ") + name;
        }
        EXPECT_EQ(r.arrives, arrived);
    }
    close(rx);
    close(tx);
}

// A socket without UDP checksums cannot send segmented: the kernel refuses
// the run, and it leaves datagram by datagram instead, none lost. (From then
// on this process sends no run segmented, so this test comes last.)
TEST(UdpSendTest, ARunTheKernelWillNotSegmentLeavesDatagramByDatagram) {
    InetAddress to;
    const int rx = loopbackReceiver(to), tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    const int on = 1;
    ASSERT_EQ(0, setsockopt(tx, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)));
    std::vector<std::string> payloads;
    std::vector<OutputPacket> batch;
    for (int k = 0; k < 8; ++k) payloads.push_back(std::string(k == 7 ? 40 : 100, char('a' + k)));
    for (const std::string& p : payloads) {
        OutputPacket o;
        o.descriptor = tx;
        o.to = &to;
        o.data = p.data();
        o.length = unsigned(p.size());
        batch.push_back(o);
    }
    EXPECT_EQ(batch.size(), sendUdpBatch(batch.data(), batch.size()));
    for (const std::string& p : payloads) {
        char got[256];
        size_t length = 0;
        EXPECT_GT(receivedTtl(rx, got, sizeof(got), &length), 0);
        EXPECT_EQ(p, std::string(got, length));
    }
    close(rx);
    close(tx);
}

}  // namespace
}  // namespace kv
