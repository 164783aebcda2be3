// Joining IPv4 and IPv6 fragments ahead of the port's stack: whole packets in any
// order, and nothing joined that a sender could not have meant.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netcon/IpReassembly.hpp"

namespace kv {
namespace test {
namespace {

// One fragment as an Ethernet frame: payload bytes [offset, offset + size)
// of packet `id`, each byte its offset's low bits.
std::vector<uint8_t> fragment4(uint16_t id, uint32_t offset, uint32_t size, bool more) {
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
    ip[15] = 9;
    ip[16] = 10;
    ip[19] = 5;
    for (uint32_t i = 0; i < size; ++i) ip[20 + i] = static_cast<uint8_t>(offset + i);
    return f;
}

std::vector<uint8_t> fragment6(uint16_t id, uint32_t offset, uint32_t size, bool more) {
    std::vector<uint8_t> f(14 + 40 + 8 + size, 0);
    f[12] = 0x86;
    f[13] = 0xdd;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x60;
    ip[4] = static_cast<uint8_t>((8 + size) >> 8);
    ip[5] = static_cast<uint8_t>(8 + size);
    ip[6] = 44;  // a fragment header follows
    ip[7] = 64;
    ip[8] = 0xfd;
    ip[23] = 9;
    ip[24] = 0xfd;
    ip[39] = 5;
    uint8_t* h = ip + 40;
    h[0] = 17;
    const uint16_t offsetFlags = static_cast<uint16_t>(offset | (more ? 1 : 0));
    h[2] = static_cast<uint8_t>(offsetFlags >> 8);
    h[3] = static_cast<uint8_t>(offsetFlags);
    h[6] = static_cast<uint8_t>(id >> 8);
    h[7] = static_cast<uint8_t>(id);
    for (uint32_t i = 0; i < size; ++i) h[8 + i] = static_cast<uint8_t>(offset + i);
    return f;
}

std::vector<uint8_t> fragment(bool v6, uint16_t id, uint32_t offset, uint32_t size, bool more) {
    return v6 ? fragment6(id, offset, size, more) : fragment4(id, offset, size, more);
}

struct Piece {
    uint32_t offset, size;
    bool more;
};

TEST(IpReassemblyTest, JoinsWhatASenderMeantAndDropsTheRest) {
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        IpReassembly::Outcome last;
        uint32_t payload;  // of the joined packet
    } const cases[] = {
        {"in order", {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}}, IpReassembly::Outcome::WHOLE, 3000},
        {"last first", {{2960, 40, false}, {0, 1480, true}, {1480, 1480, true}}, IpReassembly::Outcome::WHOLE, 3000},
        {"forty-eight pieces, the largest packet",
         [] {
             std::vector<Piece> v;
             for (uint32_t at = 0; at < 65512; at += 1384) v.push_back({at, std::min(1384u, 65515 - at), at + 1384 < 65515});
             return v;
         }(),
         IpReassembly::Outcome::WHOLE, 65515},
        {"a gap", {{0, 1480, true}, {2960, 40, false}}, IpReassembly::Outcome::HELD, 0},
        {"overlapping", {{0, 1480, true}, {1472, 1480, true}}, IpReassembly::Outcome::DROPPED, 0},
        {"two last pieces", {{1480, 8, false}, {1488, 8, false}}, IpReassembly::Outcome::DROPPED, 0},
        {"a piece past the last", {{1480, 8, false}, {1488, 8, true}}, IpReassembly::Outcome::DROPPED, 0},
        {"past the largest packet", {{65528, 8, false}}, IpReassembly::Outcome::DROPPED, 0},
        {"not a multiple of 8 before the end", {{0, 1001, true}}, IpReassembly::Outcome::DROPPED, 0},
    };
    for (const bool v6 : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(v6 ? "IPv6, " : "IPv4, ") + c.what);
        const size_t header = v6 ? 40 : 20;
        IpReassembly r;
        std::vector<uint8_t> packet;
        IpReassembly::Outcome outcome = IpReassembly::Outcome::NOT_A_FRAGMENT;
        for (const Piece& p : c.pieces) {
            const std::vector<uint8_t> f = fragment(v6, 7, p.offset, p.size, p.more);
            outcome = r.offer(f.data(), f.size(), 1000, packet);
        }
        EXPECT_EQ(outcome, c.last);
        if (c.last != IpReassembly::Outcome::WHOLE) continue;
        ASSERT_EQ(packet.size(), header + c.payload);
        bool bytesRight = true;
        for (uint32_t i = 0; i < c.payload; ++i) bytesRight = bytesRight && packet[header + i] == static_cast<uint8_t>(i);
        EXPECT_TRUE(bytesRight);
        if (v6) {
            EXPECT_EQ((packet[4] << 8) | packet[5], static_cast<int>(c.payload));
            EXPECT_EQ(packet[6], 17);  // what followed the fragment header
        } else {
            EXPECT_EQ((packet[2] << 8) | packet[3], static_cast<int>(20 + c.payload));
            EXPECT_EQ(packet[6] | packet[7], 0);  // no longer a fragment
            uint32_t sum = 0;
            for (int i = 0; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
            while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
            EXPECT_EQ(sum, 0xffffu);  // the header checksum holds
        }
        EXPECT_EQ(r.packetsHeld(), 0u);
    }
}

TEST(IpReassemblyTest, HoldsFewPacketsAndNoneForLong) {
    IpReassembly r;
    std::vector<uint8_t> packet;
    const std::vector<uint8_t> plain = fragment4(1, 0, 100, false);  // offset 0, no more: whole already
    EXPECT_EQ(r.offer(plain.data(), plain.size(), 0, packet), IpReassembly::Outcome::NOT_A_FRAGMENT);
    for (uint16_t id = 0; id < 3 * IpReassembly::MAX_PACKETS; ++id) {
        const std::vector<uint8_t> f = fragment4(id, 0, 8, true);
        r.offer(f.data(), f.size(), 0, packet);
    }
    EXPECT_EQ(r.packetsHeld(), IpReassembly::MAX_PACKETS);
    // The newest is still being joined; the oldest gave way.
    const std::vector<uint8_t> newest = fragment4(3 * IpReassembly::MAX_PACKETS - 1, 8, 8, false);
    EXPECT_EQ(r.offer(newest.data(), newest.size(), 0, packet), IpReassembly::Outcome::WHOLE);
    const std::vector<uint8_t> oldest = fragment4(0, 8, 8, false);
    EXPECT_EQ(r.offer(oldest.data(), oldest.size(), 0, packet), IpReassembly::Outcome::HELD);
    // Past the age limit, what was held is gone.
    const std::vector<uint8_t> late = fragment4(500, 0, 8, true);
    r.offer(late.data(), late.size(), IpReassembly::MAX_AGE_MS + 1, packet);
    EXPECT_EQ(r.packetsHeld(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace kv
