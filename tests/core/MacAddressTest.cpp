/*
 * Checks how a node address and a network id are folded into one virtual MAC, and how multicast
 * groups built on MACs compare, print and hash. forNode and firstOctetForNetwork build the
 * address; nodeOf and isForNetwork undo or test it with the same network id, so both directions
 * have to change together. Fixed vectors pin the exact bytes, while random pairs, repeatable
 * through testSeed, check the round trip.
 */
#include "core/MacAddress.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/InetAddress.hpp"
#include "core/MulticastGroup.hpp"

using kv::Buffer;
using kv::InetAddress;
using kv::MacAddress;
using kv::MulticastGroup;

namespace {

// Base 0 lets strtoul take decimal, 0x hex and 0-prefixed octal, so 010 means 8. Text without a
// leading number gives seed 0; the default applies only when the variable is unset.
uint32_t testSeed() {
    const char* env = std::getenv("KV_TEST_SEED");
    return env ? uint32_t(std::strtoul(env, nullptr, 0)) : 20261220u;
}

}  // namespace

TEST(MacAddressTest, VirtualMacOfKnownNodeAndNetwork) {
    const uint64_t nwid = 0x1234567890abcdefULL;
    const uint64_t node = 0x1122334455ULL;
    // Byte 0 comes from the last id byte: 0xef with bit 0 cleared and bit 1 set is 0xee. The other
    // five are the node address XORed with id bytes N6 down to N2: 0x11 ^ 0xcd = 0xdc, and so on
    // to 0x55 ^ 0x56 = 0x03. XOR is its own inverse, which makes the node recoverable.
    const MacAddress m = MacAddress::forNode(node, nwid);
    EXPECT_EQ(m.toString(), "ee:dc:89:a3:3c:03");
    EXPECT_EQ(m.toInt(), 0xeedc89a33c03ULL);
    EXPECT_TRUE(m.isForNetwork(nwid));
    EXPECT_EQ(m.nodeOf(nwid), node);
    EXPECT_FALSE(m.isMulticast());
}

TEST(MacAddressTest, FirstOctetIsLocallyAdministeredUnicastAndAvoids52) {
    struct Row {
        uint8_t lastByte;
        uint8_t first;
    };
    // Clearing bit 0 keeps the address unicast and setting bit 1 marks it locally administered, so
    // 0x04 gives 0x06. Inputs 0x50 to 0x53 would all give 0x52 and are moved to 0x32; their
    // neighbours 0x4f and 0x54 are not. As 0x30 also gives 0x32, different networks can share a
    // first octet.
    const Row rows[] = {
        {0x00, 0x02}, {0x01, 0x02}, {0x02, 0x02}, {0x03, 0x02}, {0x04, 0x06}, {0xef, 0xee},
        {0xff, 0xfe}, {0x4f, 0x4e}, {0x50, 0x32}, {0x51, 0x32}, {0x52, 0x32}, {0x53, 0x32},
        {0x54, 0x56}, {0x30, 0x32}, {0x12, 0x12},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.lastByte));
        const uint64_t nwid = 0xabcdef0102030400ULL | r.lastByte;
        EXPECT_EQ(MacAddress::firstOctetForNetwork(nwid), r.first);
        const MacAddress m = MacAddress::forNode(0x0102030405ULL, nwid);
        EXPECT_EQ(m.octet(0), r.first);
        EXPECT_TRUE(m.isForNetwork(nwid));
    }
}

TEST(MacAddressTest, NodeAddressRoundTripsThroughVirtualMac) {
    const uint32_t seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set KV_TEST_SEED to repeat)");
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 5000; ++i) {
        const uint64_t nwid = rng();
        const uint64_t node = rng() & 0xffffffffffULL;
        const MacAddress m = MacAddress::forNode(node, nwid);
        ASSERT_EQ(m.nodeOf(nwid), node);
        ASSERT_TRUE(m.isForNetwork(nwid));
        ASSERT_FALSE(m.isMulticast());
        ASSERT_EQ(m.octet(0) & 0x02, 0x02);  // locally administered
        ASSERT_EQ(m.toInt() >> 48, 0u);
        // Bits above the 40-bit address are not part of it.
        ASSERT_EQ(MacAddress::forNode(node | (rng() << 40), nwid), m);
        // Bytes 1..5 depend on N2..N6 only: N0, N1 and N7's low bits do not matter.
        const uint64_t other = nwid ^ 0xffff000000000001ULL;
        ASSERT_EQ(MacAddress::forNode(node, other), m);
    }
}

TEST(MacAddressTest, EachNetworkIdByteMasksItsOwnAddressByte) {
    // A single set bit in N2..N6 must flip exactly the matching MAC byte.
    const uint64_t node = 0;
    const uint64_t base = 0;
    // Network id bytes count from the most significant end, so byte n pairs with MAC byte 7 - n.
    // The entries for 0, 1 and 7 are fillers the loop does not read.
    const unsigned macByteForNByte[8] = {0, 0, 5, 4, 3, 2, 1, 0};  // N2 -> byte 5 ... N6 -> byte 1
    for (unsigned n = 2; n <= 6; ++n) {
        SCOPED_TRACE(n);
        const uint64_t nwid = base | (uint64_t(0x80) << (8 * (7 - n)));
        const MacAddress m = MacAddress::forNode(node, nwid);
        for (unsigned byte = 1; byte < 6; ++byte)
            EXPECT_EQ(m.octet(byte), byte == macByteForNByte[n] ? 0x80 : 0x00) << "byte " << byte;
    }
}

TEST(MacAddressTest, MacOfAnotherNetworkIsNotForThisOne) {
    const uint64_t a = 0x8056c2e21c000001ULL;
    const uint64_t b = 0x8056c2e21c000008ULL;  // different first octet
    // Any five trailing bytes decode to some node address, so only the first octet can tell
    // networks apart. These ids give 0x02 and 0x0a; with equal octets the next check could not
    // hold.
    ASSERT_NE(MacAddress::firstOctetForNetwork(a), MacAddress::firstOctetForNetwork(b));
    EXPECT_FALSE(MacAddress::forNode(0x89e92ceee5ULL, a).isForNetwork(b));
    EXPECT_FALSE(MacAddress(0xffffffffffffULL).isForNetwork(a));
}

TEST(MacAddressTest, BytesAndTextPutByteZeroFirst) {
    const uint8_t bytes[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
    const MacAddress m = MacAddress::fromBytes(bytes);
    EXPECT_EQ(m.toInt(), 0x0123456789abULL);
    EXPECT_EQ(m.toString(), "01:23:45:67:89:ab");
    uint8_t out[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    m.copyTo(out);
    EXPECT_EQ(std::memcmp(out, bytes, 6), 0);
    EXPECT_EQ(out[6], 0xee);  // exactly six bytes written

    // One byte already in a 7-byte buffer leaves exactly enough room for a MAC. The second append
    // must throw and leave the size as it was.
    Buffer<7> b;
    b.append(uint8_t(9));
    m.appendTo(b);
    EXPECT_EQ(b.size(), 7u);
    EXPECT_EQ(MacAddress::fromBytes(b.data() + 1), m);
    EXPECT_THROW(m.appendTo(b), std::out_of_range);
    EXPECT_EQ(b.size(), 7u);

    EXPECT_EQ(MacAddress().toString(), "00:00:00:00:00:00");
    EXPECT_EQ(MacAddress(0xffffffffffffULL).toString(), "ff:ff:ff:ff:ff:ff");
    EXPECT_EQ(MacAddress(0xabcd000000000001ULL).toInt(), 1u);  // above 48 bits dropped
}

TEST(MacAddressTest, MulticastIsBitZeroOfByteZero) {
    struct Row {
        uint64_t mac;
        bool multicast;
    };
    // The false rows are near misses: 0xfe followed by all ones sets every bit but the tested one,
    // 0x02 sets only its neighbour, and the last two set bit 0 of byte 2 and of byte 5.
    const Row rows[] = {
        {0x010000000000ULL, true},  {0x333300000001ULL, true},  {0xffffffffffffULL, true},
        {0x000000000000ULL, false}, {0x020000000000ULL, false}, {0xfeffffffffffULL, false},
        {0x000001000000ULL, false}, {0x000000000001ULL, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(MacAddress(r.mac).toString());
        EXPECT_EQ(MacAddress(r.mac).isMulticast(), r.multicast);
    }
}

TEST(MulticastGroupTest, TextIsMacSlashEightHexDigits) {
    EXPECT_EQ(MulticastGroup(MacAddress(0xffffffffffffULL), 0x0a010203).toString(), "ff:ff:ff:ff:ff:ff/0a010203");
    EXPECT_EQ(MulticastGroup(MacAddress(0x333300000001ULL), 0xffffffffu).toString(), "33:33:00:00:00:01/ffffffff");
    EXPECT_EQ(MulticastGroup().toString(), "00:00:00:00:00:00/00000000");
    EXPECT_EQ(MulticastGroup::BROADCAST.toString(), "ff:ff:ff:ff:ff:ff/00000000");
    EXPECT_TRUE(MulticastGroup::BROADCAST.mac().isBroadcast());
}

TEST(MulticastGroupTest, AddressResolutionGroups) {
    struct Row {
        const char* ip;
        const char* group;
    };
    const Row rows[] = {
        {"10.1.2.3/9993", "ff:ff:ff:ff:ff:ff/0a010203"},
        {"255.254.253.252/0", "ff:ff:ff:ff:ff:ff/fffefdfc"},
        {"0.0.0.1/0", "ff:ff:ff:ff:ff:ff/00000001"},
        {"2001:db8::aabb:ccdd/1", "33:33:ff:bb:cc:dd/00000000"},
        {"fe80::1/64", "33:33:ff:00:00:01/00000000"},
        {"", "00:00:00:00:00:00/00000000"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ip);
        EXPECT_EQ(MulticastGroup::forAddressResolution(InetAddress::fromString(r.ip)).toString(), r.group);
    }
}

TEST(MulticastGroupTest, OrderedByMacThenAdi) {
    // Keep this list strictly ascending and free of duplicates: the loops use list position as the
    // expected order. MAC 1 with 0xffffffff before MAC 0x333300000001 with 0 shows that the second
    // number decides only between equal MACs.
    const std::vector<MulticastGroup> ascending = {
        MulticastGroup(),
        MulticastGroup(MacAddress(0), 1),
        MulticastGroup(MacAddress(1), 0),
        MulticastGroup(MacAddress(1), 0xffffffffu),
        MulticastGroup(MacAddress(0x333300000001ULL), 0),
        MulticastGroup(MacAddress(0xfffffffffffeULL), 0xffffffffu),
        MulticastGroup::BROADCAST,
        MulticastGroup(MacAddress(0xffffffffffffULL), 0x0a000001),
    };
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(ascending[i].toString() + " vs " + ascending[j].toString());
            EXPECT_EQ(ascending[i] < ascending[j], i < j);
            EXPECT_EQ(ascending[i] == ascending[j], i == j);
            EXPECT_EQ(ascending[i] <= ascending[j], i <= j);
        }
    }
    std::mt19937 rng(testSeed());
    std::vector<MulticastGroup> shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, ascending);
}

TEST(MulticastGroupTest, EqualGroupsHashEqual) {
    const MulticastGroup a(MacAddress(0x0180c2000000ULL), 7);
    const MulticastGroup b(MacAddress::fromBytes("\x01\x80\xc2\x00\x00\x00"), 7);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hashCode(), b.hashCode());
    EXPECT_EQ(std::hash<MulticastGroup>()(a), std::hash<MulticastGroup>()(b));
    EXPECT_NE(a, MulticastGroup(a.mac(), 8));
    EXPECT_NE(a, MulticastGroup(MacAddress(0x0180c2000001ULL), 7));
}
