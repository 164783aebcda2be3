/*
 * Checks how a packet is cut into datagrams, rebuilt from them, and told apart from other traffic
 * by length and marker byte. Most tests start from makePacket, which gives repeatable contents for
 * a length. Those about sending pass the packet through sendSealed, which seals it in place and
 * returns the datagrams, so the caller can compare the pieces with the sealed packet. The rest
 * build fragments directly to probe bounds, header bits and the classifier.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "wire/Packet.hpp"

namespace kv {
namespace {

const uint8_t KEY[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

Packet makePacket(unsigned length) {
    Packet p(0x0102030405060708ULL, Address(0x1a2b3c4d5eULL), Address(0x0a0b0c0d0eULL), OP_FRAME);
    // Seeding with the length gives the same payload for a given length on every run.
    std::mt19937 rng(length);
    while (p.size() < length) p.append(uint8_t(rng()));
    return p;
}

using Datagram = std::vector<uint8_t>;

// Sends as the router does, collecting the datagrams.
std::vector<Datagram> sendSealed(Packet& p, bool headSucceeds = true) {
    // The flag must be set before sealing because the MAC covers it; setting it afterwards would
    // make unseal fail.
    p.markFragmentedIfLong();
    p.seal(KEY, true);
    std::vector<Datagram> out;
    p.sendInPieces([&](const uint8_t* data, unsigned length) {
        out.emplace_back(data, data + length);
        // With headSucceeds false only the first call reports failure; later ones would succeed,
        // so any extra datagram is down to sendInPieces carrying on.
        return headSucceeds || out.size() > 1;
    });
    return out;
}

TEST(FragmentTest, SplitAndJoinReproducePacket) {
    struct Row {
        unsigned length;
        unsigned pieces;
        unsigned lastPayload;  // payload bytes of the last fragment
    };
    // Lengths sit on either side of each split point. The head carries up to 1444 bytes and each
    // fragment up to 1428, so 2872 = 1444 + 1428 still fits two pieces, while 2873 needs a third
    // holding 1 byte.
    const Row rows[] = {
        {28, 1, 0},
        {1444, 1, 0},
        {1445, 2, 1},
        {2872, 2, 1428},
        {2873, 3, 1},
        {3000, 3, 128},
        {5728, 4, 1428},
        {5729, 5, 1},
        {5776, 5, 48},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "length " << r.length);
        Packet p = makePacket(r.length);
        const std::vector<Datagram> sent = sendSealed(p);
        ASSERT_EQ(sent.size(), r.pieces);
        EXPECT_EQ(p.pieceCount(), r.pieces);
        EXPECT_EQ(p.isFragmented(), r.pieces > 1);
        EXPECT_EQ(sent[0].size(), std::min(r.length, DATAGRAM_PAYLOAD_LIMIT));
        EXPECT_EQ(classifyDatagram(sent[0].data(), unsigned(sent[0].size())), DATAGRAM_PACKET);

        Packet joined(sent[0].data(), unsigned(sent[0].size()));
        for (unsigned n = 1; n < sent.size(); ++n) {
            SCOPED_TRACE(testing::Message() << "fragment " << n);
            const Datagram& d = sent[n];
            EXPECT_LE(d.size(), DATAGRAM_PAYLOAD_LIMIT);
            EXPECT_EQ(classifyDatagram(d.data(), unsigned(d.size())), DATAGRAM_FRAGMENT);
            // A fragment repeats the packet's first 13 bytes: the 8-byte packet id and the 5-byte
            // destination.
            EXPECT_EQ(0, std::memcmp(d.data(), p.data(), 13));
            EXPECT_EQ(d[13], FRAGMENT_INDICATOR);
            // The total goes in the high nibble and the number in the low one: fragment 1 of 3
            // gives 0x31.
            EXPECT_EQ(d[14], uint8_t((r.pieces << 4) | n));
            EXPECT_EQ(d[15], 0);
            const Packet::Fragment f(d.data(), unsigned(d.size()));
            EXPECT_EQ(f.packetId(), p.packetId());
            EXPECT_EQ(f.destination(), p.destination());
            EXPECT_EQ(f.fragmentNumber(), n);
            EXPECT_EQ(f.totalFragments(), r.pieces);
            // Every fragment but the last must be full. For length 3000, fragment 1 carries 1428
            // bytes and fragment 2 the remaining 128.
            EXPECT_EQ(f.payloadLength(), n + 1 == r.pieces ? r.lastPayload : FRAGMENT_PAYLOAD_LIMIT);
            joined.appendFragment(f);
        }
        // p is still in its sealed form, so the joined bytes are compared before unseal works on
        // them.
        EXPECT_EQ(joined, p);
        EXPECT_TRUE(joined.unseal(KEY));
    }
}

TEST(FragmentTest, NoFragmentsAfterFailedHead) {
    Packet p = makePacket(4000);
    EXPECT_EQ(sendSealed(p, false).size(), 1u);
}

TEST(FragmentTest, FragmentedFlagIsBoundToMac) {
    Packet p = makePacket(1445);
    sendSealed(p);
    // 1445 is the shortest length that gets the flag. Clearing it after sealing changes nothing
    // else, so the failure to unseal comes from the flag alone.
    p.setFragmented(false);
    EXPECT_FALSE(p.unseal(KEY));
}

TEST(FragmentTest, SliceBoundsAreChecked) {
    const Packet p = makePacket(1500);
    const Packet::Fragment atEnd(p, 1444, 56, 1, 2);
    EXPECT_EQ(atEnd.size(), 56u + FRAGMENT_HEADER_LENGTH);
    EXPECT_EQ(0, std::memcmp(atEnd.payload(), p.data() + 1444, 56));

    // The first runs one byte past the end (1444 + 57 = 1501), the second starts past the end with
    // no bytes, and the third has a 32-bit sum that wraps to 1, so a check on start + length alone
    // would let it through.
    const unsigned bad[][2] = {{1444, 57}, {1501, 0}, {0xffffffffu, 2}};
    for (const auto& b : bad) {
        SCOPED_TRACE(testing::Message() << b[0] << "+" << b[1]);
        try {
            Packet::Fragment f(p, b[0], b[1], 1, 2);
            ADD_FAILURE() << "built a fragment past the end";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Packet::Fragment: tried to construct fragment of packet past its length");
        }
    }
    // Piece 0 is the head, which is not a fragment, and 1500 bytes make just two pieces, so 1 is
    // the sole valid number.
    EXPECT_THROW(p.fragment(0), std::out_of_range);
    EXPECT_THROW(p.fragment(2), std::out_of_range);
    EXPECT_NO_THROW(p.fragment(1));
}

TEST(FragmentTest, NumberAndTotalShareByteFourteen) {
    const Packet p = makePacket(100);
    const Packet::Fragment f(p, 28, 10, 0x13, 4);  // number keeps its low nibble only
    EXPECT_EQ(f[14], 0x43);
    EXPECT_EQ(f.fragmentNumber(), 3u);
    EXPECT_EQ(f.totalFragments(), 4u);
}

TEST(FragmentTest, HopCountWrapsAndClearsUpperBits) {
    // Only the low three bits count hops. 0xf9 holds 1 and becomes 0x02, losing its upper bits,
    // while 0x07 wraps to 0.
    const uint8_t rows[][2] = {{0x00, 0x01}, {0x02, 0x03}, {0x07, 0x00}, {0xf9, 0x02}, {0xff, 0x00}};
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r[0]));
        Packet::Fragment f(makePacket(40).data(), 40);
        f[15] = r[0];
        EXPECT_EQ(f.hops(), unsigned(r[0] & 7));
        f.incrementHops();
        EXPECT_EQ(f[15], r[1]);
    }
}

TEST(FragmentTest, ShortFragmentHasNoPayload) {
    // 16 bytes is exactly the fragment header, so payload starts with the 17th.
    std::vector<uint8_t> bytes(16, 0xff);
    const Packet::Fragment f(bytes.data(), 16);
    EXPECT_EQ(f.payloadLength(), 0u);
    bytes.push_back(0x42);
    // Takes data() again because push_back may have moved the vector's storage.
    const Packet::Fragment g(bytes.data(), 17);
    ASSERT_EQ(g.payloadLength(), 1u);
    EXPECT_EQ(g.payload()[0], 0x42);
    std::vector<uint8_t> big(PACKET_MAX_LENGTH + 1);
    EXPECT_THROW(Packet::Fragment(big.data(), unsigned(big.size())), std::out_of_range);
}

TEST(FragmentTest, DatagramClassification) {
    struct Row {
        const char* label;
        unsigned length;
        bool markerAt13;
        DatagramKind kind;
    };
    // Length 13 is decided before any marker, which would be the 14th byte. From 14 up, the marker
    // picks the fragment rule, needing at least 17 bytes; without it a packet needs 28. Hence 27
    // bytes is a fragment or nothing, and both kinds end at PACKET_MAX_LENGTH.
    const Row rows[] = {
        {"empty", 0, false, DATAGRAM_DISCARD},
        {"12 bytes", 12, false, DATAGRAM_DISCARD},
        {"13 bytes whatever they hold", 13, true, DATAGRAM_LAN_BEACON},
        {"13 bytes of zeros", 13, false, DATAGRAM_LAN_BEACON},
        {"14 bytes with marker", 14, true, DATAGRAM_DISCARD},
        {"16 bytes with marker", 16, true, DATAGRAM_DISCARD},
        {"17 bytes with marker", 17, true, DATAGRAM_FRAGMENT},
        {"17 bytes without marker", 17, false, DATAGRAM_DISCARD},
        {"27 bytes without marker", 27, false, DATAGRAM_DISCARD},
        {"27 bytes with marker", 27, true, DATAGRAM_FRAGMENT},
        {"28 bytes", 28, false, DATAGRAM_PACKET},
        {"28 bytes with marker", 28, true, DATAGRAM_FRAGMENT},
        {"largest packet", PACKET_MAX_LENGTH, false, DATAGRAM_PACKET},
        {"largest fragment", PACKET_MAX_LENGTH, true, DATAGRAM_FRAGMENT},
        {"one byte too long", PACKET_MAX_LENGTH + 1, false, DATAGRAM_DISCARD},
        {"one byte too long with marker", PACKET_MAX_LENGTH + 1, true, DATAGRAM_DISCARD},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Exact-size heap copy, so an over-read shows under the sanitizer.
        std::vector<uint8_t> d(r.length, 0);
        // 0xfe differs from the marker in one bit, so a loose comparison would be caught.
        if (r.length > 13) d[13] = r.markerAt13 ? 0xff : 0xfe;
        if (r.length == 13 && r.markerAt13) std::fill(d.begin(), d.end(), 0xff);
        // An empty datagram is passed as a null pointer, so the length must be checked before any
        // byte is read.
        EXPECT_EQ(classifyDatagram(d.empty() ? nullptr : d.data(), r.length), r.kind);
    }
}

}  // namespace
}  // namespace kv
