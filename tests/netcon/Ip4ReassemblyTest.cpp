// Joining IPv4 fragments ahead of the port's stack: whole packets in any
// order, and nothing joined that a sender could not have meant.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netcon/Ip4Reassembly.hpp"

namespace kv {
namespace test {
namespace {

// One fragment as an Ethernet frame: payload bytes [offset, offset + size)
// of packet `id`, each byte its offset's low bits.
std::vector<uint8_t> fragment(uint16_t id, uint32_t offset, uint32_t size, bool more, uint8_t source = 9) {
    std::vector<uint8_t> f(14 + 20 + size, 0);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>((20 + size) >> 8);
    ip[3] = static_cast<uint8_t>(20 + size);
    ip[4] = static_cast<uint8_t>(id >> 8);
    ip[5] = static_cast<uint8_t>(id);
    const uint16_t flags = static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8));
    ip[6] = static_cast<uint8_t>(flags >> 8);
    ip[7] = static_cast<uint8_t>(flags);
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = 10;
    ip[15] = source;
    ip[16] = 10;
    ip[19] = 5;
    for (uint32_t i = 0; i < size; ++i) ip[20 + i] = static_cast<uint8_t>(offset + i);
    return f;
}

struct Piece {
    uint32_t offset, size;
    bool more;
};

TEST(Ip4ReassemblyTest, JoinsWhatASenderMeantAndDropsTheRest) {
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        Ip4Reassembly::Outcome last;
        uint32_t payload;  // of the joined packet
    } const cases[] = {
        {"in order", {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}}, Ip4Reassembly::Outcome::WHOLE, 3000},
        {"last first", {{2960, 40, false}, {0, 1480, true}, {1480, 1480, true}}, Ip4Reassembly::Outcome::WHOLE, 3000},
        {"forty-eight pieces, the largest packet",
         [] {
             std::vector<Piece> v;
             for (uint32_t at = 0; at < 65512; at += 1384) v.push_back({at, std::min(1384u, 65515 - at), at + 1384 < 65515});
             return v;
         }(),
         Ip4Reassembly::Outcome::WHOLE, 65515},
        {"a gap", {{0, 1480, true}, {2960, 40, false}}, Ip4Reassembly::Outcome::HELD, 0},
        {"overlapping", {{0, 1480, true}, {1472, 1480, true}}, Ip4Reassembly::Outcome::DROPPED, 0},
        {"two last pieces", {{1480, 8, false}, {1488, 8, false}}, Ip4Reassembly::Outcome::DROPPED, 0},
        {"a piece past the last", {{1480, 8, false}, {1488, 8, true}}, Ip4Reassembly::Outcome::DROPPED, 0},
        {"past the largest packet", {{65512, 8, false}}, Ip4Reassembly::Outcome::DROPPED, 0},
        {"not a multiple of 8 before the end", {{0, 1001, true}}, Ip4Reassembly::Outcome::DROPPED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ip4Reassembly r;
        std::vector<uint8_t> packet;
        Ip4Reassembly::Outcome outcome = Ip4Reassembly::Outcome::NOT_A_FRAGMENT;
        for (const Piece& p : c.pieces) {
            const std::vector<uint8_t> f = fragment(7, p.offset, p.size, p.more);
            outcome = r.offer(f.data(), f.size(), 1000, packet);
        }
        EXPECT_EQ(outcome, c.last);
        if (c.last != Ip4Reassembly::Outcome::WHOLE) continue;
        ASSERT_EQ(packet.size(), 20 + c.payload);
        EXPECT_EQ((packet[2] << 8) | packet[3], static_cast<int>(20 + c.payload));
        EXPECT_EQ(packet[6] | packet[7], 0);  // no longer a fragment
        bool bytesRight = true;
        for (uint32_t i = 0; i < c.payload; ++i) bytesRight = bytesRight && packet[20 + i] == static_cast<uint8_t>(i);
        EXPECT_TRUE(bytesRight);
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        EXPECT_EQ(sum, 0xffffu);  // the header checksum holds
        EXPECT_EQ(r.packetsHeld(), 0u);
    }
}

TEST(Ip4ReassemblyTest, HoldsFewPacketsAndNoneForLong) {
    Ip4Reassembly r;
    std::vector<uint8_t> packet;
    const std::vector<uint8_t> plain = fragment(1, 0, 100, false);  // offset 0, no more: whole already
    EXPECT_EQ(r.offer(plain.data(), plain.size(), 0, packet), Ip4Reassembly::Outcome::NOT_A_FRAGMENT);
    for (uint16_t id = 0; id < 3 * Ip4Reassembly::MAX_PACKETS; ++id) {
        const std::vector<uint8_t> f = fragment(id, 0, 8, true);
        r.offer(f.data(), f.size(), 0, packet);
    }
    EXPECT_EQ(r.packetsHeld(), Ip4Reassembly::MAX_PACKETS);
    // The newest is still being joined; the oldest gave way.
    const std::vector<uint8_t> newest = fragment(3 * Ip4Reassembly::MAX_PACKETS - 1, 8, 8, false);
    EXPECT_EQ(r.offer(newest.data(), newest.size(), 0, packet), Ip4Reassembly::Outcome::WHOLE);
    const std::vector<uint8_t> oldest = fragment(0, 8, 8, false);
    EXPECT_EQ(r.offer(oldest.data(), oldest.size(), 0, packet), Ip4Reassembly::Outcome::HELD);
    // Past the age limit, what was held is gone.
    const std::vector<uint8_t> late = fragment(500, 0, 8, true);
    r.offer(late.data(), late.size(), Ip4Reassembly::MAX_AGE_MS + 1, packet);
    EXPECT_EQ(r.packetsHeld(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace kv
