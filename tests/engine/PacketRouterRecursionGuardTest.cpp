/*
 * Checks that the guard knows a packet by its last 32 bytes alone, remembers sixteen such tails
 * and ignores anything shorter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/RecursionGuard.hpp"

namespace kv {
namespace {

std::vector<uint8_t> packetEndingWith(uint8_t tag, unsigned len = 60) {
    std::vector<uint8_t> p(len, 0xee);
    // Only the tail depends on the tag: tags 1 and 2 start it at 31 and 62, and no two of 1 to 17
    // coincide modulo 256.
    for (unsigned i = 0; i < 32; ++i) p[len - 32 + i] = uint8_t(tag * 31 + i);
    return p;
}

TEST(RecursionGuardTest, RemembersTheLastSixteenTails) {
    RecursionGuard g;
    const std::vector<uint8_t> zeros(64, 0);
    EXPECT_FALSE(g.seen(zeros.data(), 64)) << "slots never written match nothing";

    // Seventeen tails go into sixteen slots, so the last one pushes out tag 1.
    for (uint8_t t = 1; t <= 17; ++t) {
        const auto p = packetEndingWith(t);
        g.record(p.data(), unsigned(p.size()));
    }
    // A frame carrying a recorded packet: any prefix, the same last 32 bytes.
    for (uint8_t t = 1; t <= 17; ++t) {
        SCOPED_TRACE(int(t));
        auto frame = packetEndingWith(t, 100);
        EXPECT_EQ(g.seen(frame.data(), unsigned(frame.size())), t != 1) << "the first fell out of the ring";
    }
    const auto last = packetEndingWith(17);
    EXPECT_FALSE(g.seen(last.data() + last.size() - 31, 31)) << "shorter than 32 bytes";
    EXPECT_FALSE(g.seen(zeros.data(), 64));
}

TEST(RecursionGuardTest, ShortPacketsAreNotRecorded) {
    RecursionGuard g;
    const auto p = packetEndingWith(5, 32);
    // Starting one byte in leaves 31 bytes, one short of a tail.
    g.record(p.data() + 1, 31);
    EXPECT_FALSE(g.seen(p.data(), 32));
    g.record(p.data(), 32);
    EXPECT_TRUE(g.seen(p.data(), 32));
}

}  // namespace
}  // namespace kv
