/*
 * Checks the fixed-capacity byte buffer at the edges of its range: writes are bounded by the
 * capacity, reads and overwrites by the current size. A violation must throw std::out_of_range
 * before it changes anything, including where position plus length would wrap 32 bits. The other
 * tests cover what must succeed at the exact limits, the big-endian layout of integers, writes
 * through raw pointers, and copies that share no storage. The helpers filled and bytesOf give the
 * tests known content and a snapshot to compare it with.
 */
#include "core/Buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {
namespace {

// Small enough to fill by hand. The rows below derive their lengths from it, as in 4 + (CAP - 3) =
// 17, one byte too many.
constexpr unsigned CAP = 16;
using Buf = Buffer<CAP>;

// Copies the used part only, so bytes beyond size() never influence a comparison.
std::vector<uint8_t> bytesOf(const Buf& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

// Gives every byte its own value, a0, a1, a2 and so on, so a shifted or overwritten byte shows. n
// may be at most CAP, otherwise append throws.
Buf filled(unsigned n) {
    Buf b;
    for (unsigned i = 0; i < n; ++i) b.append(uint8_t(0xa0 + i));
    return b;
}

// Each row provokes one bound violation; the buffer must throw exactly the
// expected message and keep both its size and its bytes.
TEST(BufferTest, EveryViolationThrowsItsMessageAndLeavesBufferUnchanged) {
    // One byte longer than the capacity, so the copyFrom row passes a length that really exists in
    // the source. Its zeros differ from the bytes of filled, which makes a partial copy visible.
    const uint8_t src[CAP + 1] = {};
    struct Row {
        const char* label;
        unsigned startSize;
        std::function<void(Buf&)> op;
        const char* message;
    };
    // The two wrapping rows start at size 4: in 32 bits, 4 + 0xffffffff gives 3 and 4 + 0xfffffffe
    // gives 2, both of which would look like they fit. The addSize rows expect the message of
    // setSize, and the static_casts select the const overloads.
    const Row rows[] = {
        {"copyFrom one past capacity", 4, [&](Buf& b) { b.copyFrom(src, CAP + 1); },
         "Buffer: set from C array larger than capacity"},
        {"setSize one past capacity", 4, [](Buf& b) { b.setSize(CAP + 1); }, "Buffer: setSize to larger than capacity"},
        {"addSize one past capacity", 4, [](Buf& b) { b.addSize(CAP - 3); }, "Buffer: setSize to larger than capacity"},
        {"addSize wraps 32 bits", 4, [](Buf& b) { b.addSize(0xffffffffu); }, "Buffer: setSize to larger than capacity"},
        {"append u8 when full", CAP, [](Buf& b) { b.append(uint8_t(1)); }, "Buffer: append beyond capacity"},
        {"append u16 with one byte free", CAP - 1, [](Buf& b) { b.append(uint16_t(1)); },
         "Buffer: append beyond capacity"},
        {"append u32 with three free", CAP - 3, [](Buf& b) { b.append(uint32_t(1)); }, "Buffer: append beyond capacity"},
        {"append u64 with seven free", CAP - 7, [](Buf& b) { b.append(uint64_t(1)); }, "Buffer: append beyond capacity"},
        {"append bytes one too many", 4, [&](Buf& b) { b.append(src, CAP - 3); }, "Buffer: append beyond capacity"},
        {"append bytes length wraps", 4, [&](Buf& b) { b.append(src, 0xfffffffeu); }, "Buffer: append beyond capacity"},
        {"appendField one too many", 4, [](Buf& b) { b.appendField(CAP - 3); }, "Buffer: append beyond capacity"},
        {"append other buffer too long", 8, [](Buf& b) { b.append(filled(9)); }, "Buffer: append beyond capacity"},
        {"[] at size", 4, [](Buf& b) { b[4] = 1; }, "Buffer: [] beyond end of data"},
        {"const [] at size", 4, [](Buf& b) { (void)static_cast<const Buf&>(b)[4]; }, "Buffer: [] beyond end of data"},
        {"at u16 at size-1", 4, [](Buf& b) { (void)b.at<uint16_t>(3); }, "Buffer: at() beyond end of data"},
        {"at u32 at size-3", 4, [](Buf& b) { (void)b.at<uint32_t>(1); }, "Buffer: at() beyond end of data"},
        {"at u64 on 4 bytes", 4, [](Buf& b) { (void)b.at<uint64_t>(0); }, "Buffer: at() beyond end of data"},
        {"setAt u16 at size-1", 4, [](Buf& b) { b.setAt<uint16_t>(3, 0xffff); }, "Buffer: setAt() beyond end of data"},
        {"setAt u32 at size-3", 4, [](Buf& b) { b.setAt<uint32_t>(1, 0xffffffff); },
         "Buffer: setAt() beyond end of data"},
        {"field one past size", 4, [](Buf& b) { (void)b.field(1, 4); }, "Buffer: field() beyond end of data"},
        {"const field at size+1", 4, [](Buf& b) { (void)static_cast<const Buf&>(b).field(5, 0); },
         "Buffer: field() beyond end of data"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Buf b = filled(row.startSize);
        // Taken before the operation, because checking the size alone would miss bytes overwritten
        // ahead of the throw.
        const std::vector<uint8_t> before = bytesOf(b);
        try {
            row.op(b);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            // The text is part of what is tested, so rewording a message in Buffer means changing
            // the rows as well.
            EXPECT_STREQ(row.message, e.what());
        }
        EXPECT_EQ(row.startSize, b.size());
        EXPECT_EQ(before, bytesOf(b));
    }
}

// Positions near 2^32: i + width must be computed exactly, never wrapped
// back into range, even on a buffer that is full.
TEST(BufferTest, PositionsNearTopOfRangeAreRejectedNotWrapped) {
    Buf b = filled(CAP);
    // The first four sit where adding a width of 2, 4 or 8 wraps to a small number: 0xffffffff + 2
    // gives 1, and 0xfffffff9 + 8 gives 1. The last one would turn negative if it were treated as
    // a signed int.
    const unsigned positions[] = {0xffffffffu, 0xfffffffeu, 0xfffffffdu, 0xfffffff9u, 0x80000000u};
    for (unsigned pos : positions) {
        SCOPED_TRACE(pos);
        EXPECT_THROW((void)b[pos], std::out_of_range);
        EXPECT_THROW((void)b.at<uint16_t>(pos), std::out_of_range);
        EXPECT_THROW((void)b.at<uint32_t>(pos), std::out_of_range);
        EXPECT_THROW((void)b.at<uint64_t>(pos), std::out_of_range);
        EXPECT_THROW(b.setAt<uint16_t>(pos, 1), std::out_of_range);
        EXPECT_THROW(b.setAt<uint32_t>(pos, 1), std::out_of_range);
        EXPECT_THROW((void)b.field(pos, 1), std::out_of_range);
        // Here the length is the huge operand: 1 + 0xffffffff wraps to 0, which a check on the
        // wrapped sum would accept.
        EXPECT_THROW((void)b.field(1, pos), std::out_of_range);
        // The const overloads carry their own checks and are reached through a const reference.
        const Buf& view = b;
        EXPECT_THROW((void)view[pos], std::out_of_range);
        EXPECT_THROW((void)view.field(pos, 1), std::out_of_range);
        EXPECT_THROW((void)view.field(1, pos), std::out_of_range);
    }
    EXPECT_EQ(bytesOf(filled(CAP)), bytesOf(b));
}

// The counterpart of the violation tests: each access here ends exactly at the limit, so a check
// that is one too strict fails.
TEST(BufferTest, BoundariesThatMustSucceed) {
    Buf b;
    for (unsigned i = 0; i < CAP; ++i) b.append(uint8_t(i));
    EXPECT_EQ(CAP, b.size());
    EXPECT_THROW(b.append(uint8_t(0)), std::out_of_range);
    EXPECT_EQ(CAP, b.size());

    // The bytes are 00 to 0f, so the last two read as 0e0f. Each read starts at the size minus its
    // width, the highest position allowed.
    EXPECT_EQ(0x0e0fu, b.at<uint16_t>(CAP - 2));
    EXPECT_EQ(0x0c0d0e0fu, b.at<uint32_t>(CAP - 4));
    EXPECT_EQ(0x08090a0b0c0d0e0full, b.at<uint64_t>(CAP - 8));
    EXPECT_EQ(15, b[CAP - 1]);
    // A field of length 0 may start at the size, although indexing that same position throws.
    EXPECT_EQ(b.data() + CAP, b.field(CAP, 0));  // empty view at the end
    // Zero lengths are accepted even when the buffer is full, and a null source is fine as long as
    // nothing is read from it.
    EXPECT_NO_THROW(b.append(nullptr, 0));
    EXPECT_NO_THROW(b.appendField(0));
    EXPECT_NO_THROW(b.addSize(0));
    EXPECT_NO_THROW(b.setSize(CAP));

    Buf empty;
    EXPECT_EQ(empty.data(), empty.field(0, 0));
    EXPECT_THROW((void)empty[0], std::out_of_range);
    EXPECT_NO_THROW(empty.copyFrom(nullptr, 0));
}

TEST(BufferTest, IntegersAreBigEndianAtEveryWidth) {
    Buf b;
    b.append(uint16_t(0x0102));
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02}), bytesOf(b));

    b.clear();
    b.append(uint8_t(0x11));
    // The single byte before it puts this value at offset 1 and the next at offset 5, so the
    // accessors must cope with unaligned positions.
    b.append(uint32_t(0x22334455));
    b.append(uint64_t(0x66778899aabbccddull));
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd}),
              bytesOf(b));
    EXPECT_EQ(0x11223344u, b.at<uint32_t>(0));
    // Starts inside one value and ends inside the next: the 55 that closes the 32-bit integer,
    // then the first seven bytes of the 64-bit one.
    EXPECT_EQ(0x5566778899aabbccull, b.at<uint64_t>(4));

    b.setAt<uint16_t>(1, 0xbeef);
    b.setAt<uint32_t>(5, 0xcafef00d);
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0xbe, 0xef, 0x44, 0x55, 0xca, 0xfe, 0xf0, 0x0d, 0xaa, 0xbb, 0xcc, 0xdd}),
              bytesOf(b));
    EXPECT_EQ(13u, b.size());  // setAt overwrites, never grows
}

TEST(BufferTest, WritesThroughFieldsAndDirectSpaceAreKept) {
    Buf b;
    b.append(uint8_t(1));
    uint8_t* f = b.appendField(3);
    f[0] = 2, f[1] = 3, f[2] = 4;
    b.data()[4] = 5;  // written into the free space, then claimed
    // addSize must leave the claimed byte as it is. If it cleared new space, the 5 written just
    // before would be lost.
    b.addSize(1);
    b.field(0, 2)[1] = 9;
    b[3] = 8;
    EXPECT_EQ((std::vector<uint8_t>{1, 9, 3, 8, 5}), bytesOf(b));
}

TEST(BufferTest, CopiesAreIndependentValues) {
    Buf a = filled(5);
    Buf b(a);
    Buf c;
    c = a;
    // Changes both a byte and the length of the original after copying. Neither copy may follow.
    a[0] = 0;
    a.append(uint8_t(7));
    EXPECT_EQ(bytesOf(filled(5)), bytesOf(b));
    EXPECT_EQ(bytesOf(filled(5)), bytesOf(c));
    EXPECT_TRUE(b == c);
    EXPECT_TRUE(a != b);

    Buffer<64> wide;
    // Buffers of different capacities can be appended to each other; what counts is that the
    // content fits.
    wide.append(b);
    wide.append(c);
    EXPECT_EQ(10u, wide.size());
    EXPECT_TRUE(wide.field(0, 5) != nullptr);
    EXPECT_EQ(0, std::memcmp(wide.field(5, 5), b.data(), 5));

    // Self-append doubles the content.
    b.append(b);
    EXPECT_EQ(10u, b.size());
    EXPECT_EQ(0, std::memcmp(b.data(), b.data() + 5, 5));

    // Setting from a view of itself (memmove semantics).
    b.copyFrom(b.data() + 5, 5);
    EXPECT_EQ(bytesOf(filled(5)), bytesOf(b));
}

TEST(BufferTest, PeerCacheSizedBufferLivesOnHeapAndFillsToCapacity) {
    using Big = Buffer<1048576>;
    // Allocated on the heap so that a buffer of one megabyte does not burden the stack.
    auto big = std::make_unique<Big>();
    std::vector<uint8_t> chunk(4096, 0x5a);
    // 1048576 / 4096 is exactly 256 appends with no remainder, so the loop ends precisely at the
    // capacity.
    for (unsigned i = 0; i < Big::capacity() / chunk.size(); ++i) big->append(chunk.data(), unsigned(chunk.size()));
    EXPECT_EQ(Big::capacity(), big->size());
    EXPECT_THROW(big->append(uint8_t(0)), std::out_of_range);
    EXPECT_EQ(0x5a5a5a5a5a5a5a5aull, big->at<uint64_t>(Big::capacity() - 8));
}

}  // namespace
}  // namespace kv
