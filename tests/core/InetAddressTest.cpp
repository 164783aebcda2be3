/*
 * Checks the InetAddress value type against fixed expectations: scope classification, parsing and
 * printing, equality, ordering, hashing, the serialized byte form and conversion to and from
 * socket addresses. Most tests walk a table of rows in one loop, and SCOPED_TRACE names the row
 * that failed. Helpers build values that raw address bytes plus a port cannot express, and one
 * seed function feeds the three randomized tests so that a run can be repeated. The tests depend
 * on no order among themselves, since they only read or copy the shared constants LO4 and LO6.
 */
#include "core/InetAddress.hpp"

#include <arpa/inet.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/HashTable.hpp"

using kv::AddressScope;
using kv::Buffer;
using kv::InetAddress;

namespace {

// Base 0 lets the variable be decimal, 0x-prefixed hex or 0-prefixed octal, so the decimal seed
// printed in a failure trace can be pasted back as it is. Text that is not a number yields seed 0,
// not the default.
uint32_t testSeed() {
    const char* env = std::getenv("KV_TEST_SEED");
    return env ? uint32_t(std::strtoul(env, nullptr, 0)) : 20261220u;
}

// Goes through the sockaddr constructor because flow info and scope id have no place in the
// bytes-plus-port constructor. Port and flow are converted to network order, while the scope id is
// stored in host order as sockaddr_in6 expects it.
InetAddress v6WithExtras(const uint8_t* ip, unsigned port, uint32_t flow, uint32_t scopeId) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(uint16_t(port));
    sin6.sin6_flowinfo = htonl(flow);
    sin6.sin6_scope_id = scopeId;
    std::memcpy(&sin6.sin6_addr, ip, 16);
    return InetAddress(reinterpret_cast<const sockaddr*>(&sin6));
}

// Produces a value that holds a non-IP family. The sockaddr_storage constructor keeps enough of it
// that the result reports isNil() and yet compares unequal to InetAddress(), so tests must not
// treat the two as interchangeable.
InetAddress unixStorage() {
    sockaddr_storage ss{};
    auto* sun = reinterpret_cast<sockaddr_un*>(&ss);
    sun->sun_family = AF_UNIX;
    std::strcpy(sun->sun_path, "/tmp/x");
    return InetAddress(ss);
}

}  // namespace

TEST(InetAddressTest, AddressScopeFollowsBlockTable) {
    struct Row {
        const char* ip;
        AddressScope scope;
    };
    const Row rows[] = {
        {"0.0.0.0", kv::IP_SCOPE_NONE},
        {"0.1.2.3", kv::IP_SCOPE_NONE},
        {"255.0.0.0", kv::IP_SCOPE_NONE},
        {"255.255.255.255", kv::IP_SCOPE_NONE},
        {"10.0.0.1", kv::IP_SCOPE_PRIVATE},
        {"10.255.255.255", kv::IP_SCOPE_PRIVATE},
        {"172.15.255.255", kv::IP_SCOPE_GLOBAL},
        {"172.16.0.1", kv::IP_SCOPE_PRIVATE},
        {"172.31.255.255", kv::IP_SCOPE_PRIVATE},
        {"172.32.0.1", kv::IP_SCOPE_GLOBAL},
        {"192.168.0.1", kv::IP_SCOPE_PRIVATE},
        {"192.169.0.1", kv::IP_SCOPE_GLOBAL},
        {"127.0.0.1", kv::IP_SCOPE_LOOPBACK},
        {"127.255.255.254", kv::IP_SCOPE_LOOPBACK},
        {"169.254.1.1", kv::IP_SCOPE_LINK_LOCAL},
        {"169.253.0.1", kv::IP_SCOPE_GLOBAL},
        {"169.255.0.1", kv::IP_SCOPE_GLOBAL},
        {"100.63.255.255", kv::IP_SCOPE_GLOBAL},
        {"100.64.0.1", kv::IP_SCOPE_SHARED},
        {"100.127.255.255", kv::IP_SCOPE_SHARED},
        {"100.128.0.1", kv::IP_SCOPE_GLOBAL},
        {"6.0.0.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"11.0.0.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"21.1.1.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"22.1.1.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"25.1.1.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"26.1.1.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"28.1.1.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"29.1.1.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"30.1.1.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"44.1.1.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"51.1.1.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"55.1.1.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"56.255.255.255", kv::IP_SCOPE_QUASI_PRIVATE},
        {"7.0.0.1", kv::IP_SCOPE_GLOBAL},
        {"27.0.0.1", kv::IP_SCOPE_GLOBAL},
        {"57.0.0.1", kv::IP_SCOPE_GLOBAL},
        {"8.8.8.8", kv::IP_SCOPE_GLOBAL},
        {"223.255.255.255", kv::IP_SCOPE_GLOBAL},
        {"224.0.0.1", kv::IP_SCOPE_MULTICAST},
        {"239.255.255.255", kv::IP_SCOPE_MULTICAST},
        {"240.0.0.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"241.0.0.1", kv::IP_SCOPE_QUASI_PRIVATE},
        {"254.255.255.255", kv::IP_SCOPE_QUASI_PRIVATE},
        {"::", kv::IP_SCOPE_NONE},
        {"::1", kv::IP_SCOPE_LOOPBACK},
        {"fe80::1", kv::IP_SCOPE_LOOPBACK},
        {"fe80::2", kv::IP_SCOPE_LINK_LOCAL},
        {"fe80::1:1", kv::IP_SCOPE_LINK_LOCAL},
        {"febf:ffff::1", kv::IP_SCOPE_LINK_LOCAL},
        {"fec0::1", kv::IP_SCOPE_GLOBAL},
        {"fe00::1", kv::IP_SCOPE_GLOBAL},
        {"ff02::1", kv::IP_SCOPE_MULTICAST},
        {"ff00::", kv::IP_SCOPE_MULTICAST},
        {"fc00::1", kv::IP_SCOPE_PRIVATE},
        {"fdff:ffff::1", kv::IP_SCOPE_PRIVATE},
        {"fbff::1", kv::IP_SCOPE_GLOBAL},
        {"::ffff:10.0.0.1", kv::IP_SCOPE_GLOBAL},
        {"::ffff:127.0.0.1", kv::IP_SCOPE_GLOBAL},
        {"::2", kv::IP_SCOPE_GLOBAL},
        {"2001:db8::1", kv::IP_SCOPE_GLOBAL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ip);
        const InetAddress a = InetAddress::fromIpString(r.ip, 9993);
        ASSERT_FALSE(a.isNil());
        EXPECT_EQ(a.addressScope(), r.scope);
    }
    EXPECT_EQ(InetAddress().addressScope(), kv::IP_SCOPE_NONE);
    EXPECT_EQ(unixStorage().addressScope(), kv::IP_SCOPE_NONE);
}

// A bad address part makes the whole result nil, but a bad number after the slash only becomes 0.
// Numbers above 65535 are dropped, not wrapped: 70000 gives 0, where a 16-bit truncation would
// give 4464. Spaces, host names and IPv6 zone suffixes are not accepted.
TEST(InetAddressTest, FromStringReadsAddressAndPortOrPrefix) {
    struct Row {
        const char* text;
        const char* expect;  // toString of the result; "" for nil
    };
    const Row rows[] = {
        {"10.1.2.3/24", "10.1.2.3/24"},
        {"10.1.2.3/0", "10.1.2.3/0"},
        {"10.1.2.3/70000", "10.1.2.3/0"},
        {"10.1.2.3/65535", "10.1.2.3/65535"},
        {"10.1.2.3/65536", "10.1.2.3/0"},
        {"10.1.2.3/1", "10.1.2.3/1"},
        {"10.1.2.3/99999999999999999999", "10.1.2.3/0"},
        {"10.1.2.3/", "10.1.2.3/0"},
        {"10.1.2.3/abc", "10.1.2.3/0"},
        {"10.1.2.3", "10.1.2.3/0"},
        {"0.0.0.0/9993", "0.0.0.0/9993"},
        {"::1/9993", "0000:0000:0000:0000:0000:0000:0000:0001/9993"},
        {"fe80::1/64", "fe80:0000:0000:0000:0000:0000:0000:0001/64"},
        {"2001:DB8::A/7", "2001:0db8:0000:0000:0000:0000:0000:000a/7"},
        {"::ffff:1.2.3.4/5", "0000:0000:0000:0000:0000:ffff:0102:0304/5"},
        {"::", "0000:0000:0000:0000:0000:0000:0000:0000/0"},
        {"", ""},
        {"/24", ""},
        {"1.2.3/24", ""},
        {"1.2.3.4.5", ""},
        {"256.1.1.1/1", ""},
        {" 1.2.3.4", ""},
        {"1.2.3.4 /3", ""},
        {"localhost/80", ""},
        {"gggg::1/1", ""},
        {"1:2:3:4:5:6:7:8:9/1", ""},
        {"fe80::1%lo/1", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const InetAddress a = InetAddress::fromString(r.text);
        // toString prints IPv6 as eight full lower-case groups, so "::1/9993" does not come back
        // in the form it was written. An empty string stands for nil, which the next check ties to
        // isNil().
        EXPECT_EQ(a.toString(), r.expect);
        EXPECT_EQ(a.isNil(), r.expect[0] == '\0');
    }
    // Bytes hidden after a NUL must not make the text acceptable.
    EXPECT_TRUE(InetAddress::fromString(std::string("1.2.3.4\0junk", 12)).isNil());
    // The explicit length 4 keeps the NUL inside the string. A parser that looked only at c_str()
    // would stop at it and accept "::1".
    EXPECT_TRUE(InetAddress::fromIpString(std::string("::1\0", 4), 1).isNil());
}

// One 16-bit field serves as port and as prefix length, so all three accessors return the 24 from
// "/24". Changing the port of a network entry therefore changes its prefix too.
TEST(InetAddressTest, PrefixLengthIsThePortField) {
    const InetAddress a = InetAddress::fromString("10.1.2.3/24");
    EXPECT_EQ(a.port(), 24u);
    EXPECT_EQ(a.prefixLength(), 24u);
    EXPECT_EQ(a.netmaskBits(), 24u);
}

// The bytes are chosen to expose lost zero padding: 0x0d 0xb8 must print as 0db8 and 0x00 0x0f as
// 000f. Nil and non-IP values print as the empty string, without even a slash.
TEST(InetAddressTest, TextFormsOfIpv4Ipv6AndNil) {
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0x00, 0x0f};
    const InetAddress b(v6, 16, 443);
    EXPECT_EQ(b.toString(), "2001:0db8:0000:0000:0000:0000:abcd:000f/443");
    EXPECT_EQ(b.toIpString(), "2001:0db8:0000:0000:0000:0000:abcd:000f");
    const uint8_t v4[4] = {192, 0, 2, 255};
    EXPECT_EQ(InetAddress(v4, 4, 65535).toString(), "192.0.2.255/65535");
    EXPECT_EQ(InetAddress(v4, 4, 65535).toIpString(), "192.0.2.255");
    EXPECT_EQ(InetAddress().toString(), "");
    EXPECT_EQ(InetAddress().toIpString(), "");
    EXPECT_EQ(unixStorage().toString(), "");

    // Works on a copy so that the shared constant keeps port 0, which other tests rely on.
    InetAddress lo6 = InetAddress::LO6;
    lo6.setPort(9993);
    EXPECT_EQ(lo6.toString(), "0000:0000:0000:0000:0000:0000:0000:0001/9993");
    EXPECT_EQ(InetAddress::LO4.toString(), "127.0.0.1/0");
    EXPECT_EQ(InetAddress::LO4.addressScope(), kv::IP_SCOPE_LOOPBACK);
    EXPECT_EQ(InetAddress::LO6.addressScope(), kv::IP_SCOPE_LOOPBACK);
}

// Length alone selects the family: 4 gives IPv4, 16 gives IPv6, and the other lengths tried leave
// a nil address whose port is 0 even though 9993 was passed. The array has 17 bytes so that the
// longest row still points at valid memory.
TEST(InetAddressTest, SetFromBytesPicksFamilyByLength) {
    const uint8_t bytes[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    struct Row {
        unsigned length;
        int family;
    };
    const Row rows[] = {{0, 0}, {1, 0}, {3, 0}, {4, AF_INET}, {5, 0}, {15, 0}, {16, AF_INET6}, {17, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.length);
        InetAddress a = InetAddress::LO4;  // set() must replace what was there
        a.set(bytes, r.length, 9993);
        EXPECT_EQ(a.family(), r.family);
        EXPECT_EQ(a.ipLength(), r.family == 0 ? 0u : r.length);
        EXPECT_EQ(a.port(), r.family == 0 ? 0u : 9993u);
        EXPECT_EQ(bool(a), r.family != 0);
        if (r.family) {
            EXPECT_EQ(std::memcmp(a.ipBytes(), bytes, r.length), 0);
        } else {
            // Stronger than isNil(): nothing of the earlier LO4 may remain, or the value would not
            // equal a fresh nil.
            EXPECT_EQ(a, InetAddress());
        }
    }
    // The port is held in network order in the socket address itself.
    const InetAddress a(bytes, 4, 0x1234);
    // 0x1234 has two different bytes, so a port stored in host order would differ from
    // htons(0x1234) on a little-endian machine.
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(a.asSockaddr())->sin_port, htons(0x1234));
}

// ipsEqual ignores the port while operator!= takes it into account, so the changed copy is both
// the same IP and a different address. On nil, setPort does nothing; a stored port would make that
// nil differ from InetAddress().
TEST(InetAddressTest, SetPortChangesOnlyTheIpAddresses) {
    InetAddress a = InetAddress::LO4;
    a.setPort(65535);
    EXPECT_EQ(a.port(), 65535u);
    EXPECT_TRUE(a.ipsEqual(InetAddress::LO4));
    EXPECT_NE(a, InetAddress::LO4);
    InetAddress nil;
    nil.setPort(80);
    EXPECT_TRUE(nil.isNil());
    EXPECT_EQ(nil.port(), 0u);
    EXPECT_EQ(nil, InetAddress());
}

TEST(InetAddressTest, EqualityComparesTheFieldsOfItsFamily) {
    const uint8_t ip6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    const uint8_t ip4[4] = {10, 0, 0, 1};
    sockaddr_in withJunk{};
    withJunk.sin_family = AF_INET;
    withJunk.sin_port = htons(80);
    std::memcpy(&withJunk.sin_addr, ip4, 4);
    std::memset(withJunk.sin_zero, 0xa5, sizeof(withJunk.sin_zero));
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};

    struct Row {
        const char* label;
        InetAddress a, b;
        bool equal;
    };
    const Row rows[] = {
        {"same v4", InetAddress(ip4, 4, 80), InetAddress(ip4, 4, 80), true},
        {"v4 padding ignored", InetAddress(ip4, 4, 80), InetAddress(reinterpret_cast<const sockaddr*>(&withJunk)), true},
        {"v4 port differs", InetAddress(ip4, 4, 80), InetAddress(ip4, 4, 81), false},
        {"v4 address differs", InetAddress(ip4, 4, 80), InetAddress::fromIpString("10.0.0.2", 80), false},
        {"v4 vs mapped v6", InetAddress(ip4, 4, 80), InetAddress(mapped, 16, 80), false},
        {"same v6", v6WithExtras(ip6, 1, 2, 3), v6WithExtras(ip6, 1, 2, 3), true},
        {"v6 port differs", v6WithExtras(ip6, 1, 2, 3), v6WithExtras(ip6, 9, 2, 3), false},
        {"v6 flow differs", v6WithExtras(ip6, 1, 2, 3), v6WithExtras(ip6, 1, 9, 3), false},
        {"v6 scope differs", v6WithExtras(ip6, 1, 2, 3), v6WithExtras(ip6, 1, 2, 9), false},
        {"nil vs nil", InetAddress(), InetAddress(), true},
        {"nil vs 0.0.0.0/0", InetAddress(), InetAddress::fromIpString("0.0.0.0", 0), false},
        {"non-IP vs same", unixStorage(), unixStorage(), true},
        {"non-IP vs nil", unixStorage(), InetAddress(), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.a == r.b, r.equal);
        EXPECT_EQ(r.a != r.b, !r.equal);
        // Ties operator< to operator==: two values are equal exactly when neither is less. Sorted
        // containers and equality checks would disagree about duplicates if this broke.
        EXPECT_EQ(!(r.a < r.b) && !(r.b < r.a), r.equal);
        // Only equal pairs are checked, because unequal values may legitimately share a hash code.
        if (r.equal) {
            EXPECT_EQ(r.a.hashCode(), r.b.hashCode());
        }
    }
}

TEST(InetAddressTest, OrdersByFamilyThenPortThenAddress) {
    // Ascending order as the contract defines it.
    const uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t ip6b[16];
    std::memcpy(ip6b, ip6, 16);
    ip6b[15] = 2;
    const std::vector<InetAddress> ascending = {
        InetAddress(),
        InetAddress::fromString("200.0.0.1/1"),
        InetAddress::fromString("1.0.0.1/2"),
        InetAddress::fromString("1.0.0.2/2"),
        InetAddress::fromString("128.0.0.0/2"),
        InetAddress::fromString("1.0.0.0/256"),
        v6WithExtras(ip6b, 1, 0, 5),
        v6WithExtras(ip6, 2, 0, 0),
        v6WithExtras(ip6, 2, 0, 1),
        v6WithExtras(ip6b, 2, 0, 0),
        v6WithExtras(ip6, 2, 1, 0),
        v6WithExtras(ip6, 2, 256, 0),
    };
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(ascending[i].toString() + " vs " + ascending[j].toString() + " #" + std::to_string(i) +
                         "," + std::to_string(j));
            // Running over all ordered pairs, including i equal to j, also proves that the reverse
            // comparison and self-comparison are false.
            EXPECT_EQ(ascending[i] < ascending[j], i < j);
        }
    }
}

TEST(InetAddressTest, OrderingIsAStrictWeakOrderConsistentWithEquality) {
    const uint32_t seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set KV_TEST_SEED to repeat)");
    std::mt19937 rng(seed);
    // A tiny value space so that equal pairs and near-misses are frequent.
    auto draw = [&rng]() {
        uint8_t ip[16] = {};
        ip[0] = uint8_t(rng() % 3);
        ip[3] = uint8_t(rng() % 2);
        ip[15] = uint8_t(rng() % 2);
        const unsigned port = rng() % 3;
        switch (rng() % 4) {
            case 0: return InetAddress();
            case 1: return InetAddress(ip, 4, port);
            default: return v6WithExtras(ip, port, rng() % 2, rng() % 2);
        }
    };
    std::vector<InetAddress> v;
    for (int i = 0; i < 120; ++i) v.push_back(draw());
    for (const InetAddress& a : v) {
        EXPECT_FALSE(a < a);
        for (const InetAddress& b : v) {
            const bool equivalent = !(a < b) && !(b < a);
            ASSERT_EQ(equivalent, a == b) << a.toString() << " " << b.toString();
            if (a == b) {
                ASSERT_EQ(a.hashCode(), b.hashCode());
            }
            ASSERT_FALSE(a < b && b < a);
            // Samples transitivity instead of proving it: 120 * 120 pairs with 6 draws each make
            // 86,400 triples, against 1,728,000 for all of them.
            for (int k = 0; k < 6; ++k) {
                const InetAddress& c = v[rng() % v.size()];
                if (a < b && b < c) {
                    ASSERT_TRUE(a < c);
                }
            }
        }
    }
    // The set removes duplicates using operator< alone, while the loop below counts distinct
    // values using operator== alone. The sizes match only if both operators agree on what a
    // duplicate is.
    std::set<InetAddress> set(v.begin(), v.end());
    size_t distinct = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        bool seen = false;
        for (size_t j = 0; j < i && !seen; ++j) seen = v[j] == v[i];
        distinct += seen ? 0 : 1;
    }
    EXPECT_EQ(set.size(), distinct);
}

// Odd rounds use all 16 bytes as IPv6 and even rounds only the first 4 as IPv4, giving 1000 of
// each. The port stays below 65536, since the text parser would turn a larger one into 0.
TEST(InetAddressTest, TextRoundTripsOverRandomAddresses) {
    const uint32_t seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int i = 0; i < 2000; ++i) {
        uint8_t ip[16];
        for (uint8_t& b : ip) b = uint8_t(rng());
        const InetAddress a(ip, (i & 1) ? 16 : 4, rng() % 65536);
        SCOPED_TRACE(a.toString());
        EXPECT_EQ(InetAddress::fromString(a.toString()), a);
        // toIpString drops the port, so it has to be handed over separately for the result to
        // equal the original.
        InetAddress b = InetAddress::fromIpString(a.toIpString(), a.port());
        EXPECT_EQ(b, a);
    }
}

// An entry is a type byte, 4 or 6, then the address bytes and the port with its high byte first:
// port 4660 is 0x1234 and is written 0x12, 0x34. Nil and non-IP values both shrink to the single
// byte 0.
TEST(InetAddressTest, SerializesToTypedByteForm) {
    struct Row {
        const char* label;
        InetAddress a;
        std::vector<uint8_t> bytes;
    };
    const uint8_t ip6[16] = {0xfe, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const Row rows[] = {
        {"nil", InetAddress(), {0}},
        {"non-IP", unixStorage(), {0}},
        {"v4", InetAddress::fromString("1.2.3.4/4660"), {4, 1, 2, 3, 4, 0x12, 0x34}},
        {"v4 port 65535", InetAddress::fromString("255.0.0.9/65535"), {4, 255, 0, 0, 9, 0xff, 0xff}},
        {"v6", InetAddress(ip6, 16, 9993),
         {6, 0xfe, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x27, 0x09}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Buffer<64> b;
        // The leading byte shows that serialize appends after existing content, and it gives
        // deserialize a start offset other than 0.
        b.append(uint8_t(0xaa));
        r.a.serialize(b);
        ASSERT_EQ(b.size(), 1 + r.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(b.data() + 1, b.data() + b.size()), r.bytes);

        // Read back from a buffer holding exactly the entry after the prefix.
        InetAddress back = InetAddress::LO6;
        EXPECT_EQ(back.deserialize(b, 1), r.bytes.size());
        // A non-IP value cannot survive the trip: it was written as type 0 and returns as a plain
        // nil, which is not equal to the original. Hence the comparison with InetAddress() for
        // whatever reports isNil().
        EXPECT_EQ(back, r.a.isNil() ? InetAddress() : r.a);
    }
}

TEST(InetAddressTest, SerializeAppendsNothingWhenTheEntryDoesNotFit) {
    Buffer<24> b;
    // Leaves 24 - 17 = 7 free bytes. An IPv6 entry needs 1 + 16 + 2 = 19 and must throw without
    // leaving even its type byte behind; an IPv4 entry needs exactly 7 and fits. After that not
    // even the one-byte nil has room.
    b.setSize(17);
    const uint8_t ip6[16] = {1};
    EXPECT_THROW(InetAddress(ip6, 16, 1).serialize(b), std::out_of_range);
    EXPECT_EQ(b.size(), 17u);
    InetAddress::LO4.serialize(b);
    EXPECT_EQ(b.size(), 24u);
    EXPECT_THROW(InetAddress().serialize(b), std::out_of_range);
    EXPECT_EQ(b.size(), 24u);
}

// Types 1 and 2 are skipped as fixed 7-byte entries. Type 3 carries a 16-bit length, high byte
// first, and takes 3 bytes plus that length, so {3, 0, 5, ...} consumes 8. Skipped types yield nil
// but still return their full size, which lets a reader move on to the next entry. An unknown type
// is rejected from its first byte alone, as the lone {255} shows, because its size cannot be
// known.
TEST(InetAddressTest, DeserializeSkipsReservedTypesAndRejectsUnknownOrTruncated) {
    enum Outcome { NIL, INVALID, OUT_OF_RANGE };
    struct Row {
        const char* label;
        std::vector<uint8_t> bytes;  // the buffer holds exactly these
        Outcome outcome;
        unsigned length;
    };
    const Row rows[] = {
        {"type 0", {0}, NIL, 1},
        {"type 0 with trailing data", {0, 4, 1, 2, 3, 4, 0, 1}, NIL, 1},
        {"type 1", {1, 1, 2, 3, 4, 5, 6}, NIL, 7},
        {"type 2", {2, 9, 9, 9, 9, 9, 9, 0xee}, NIL, 7},
        {"type 3 length 5", {3, 0, 5, 1, 2, 3, 4, 5}, NIL, 8},
        {"type 3 length 0", {3, 0, 0}, NIL, 3},
        {"type 3 length 256", [] { std::vector<uint8_t> v(259, 0); v[0] = 3; v[1] = 1; return v; }(), NIL, 259},
        {"type 5", {5, 0, 0, 0, 0, 0, 0}, INVALID, 0},
        {"type 7", {7, 0, 0, 0, 0, 0, 0}, INVALID, 0},
        {"type 255", {255}, INVALID, 0},
        {"empty", {}, OUT_OF_RANGE, 0},
        {"type 4 one byte short", {4, 1, 2, 3, 4, 0}, OUT_OF_RANGE, 0},
        {"type 4 address only", {4, 1, 2, 3}, OUT_OF_RANGE, 0},
        {"type 6 one byte short", {6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0}, OUT_OF_RANGE, 0},
        {"type 1 one byte short", {1, 1, 2, 3, 4, 5}, OUT_OF_RANGE, 0},
        {"type 2 alone", {2}, OUT_OF_RANGE, 0},
        {"type 3 body one short", {3, 0, 5, 1, 2, 3, 4}, OUT_OF_RANGE, 0},
        {"type 3 length cut", {3, 0}, OUT_OF_RANGE, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // The capacity of 512 exceeds every row, so a truncated entry is noticed only if the
        // bounds check uses the buffer's current size.
        Buffer<512> b(r.bytes.data(), unsigned(r.bytes.size()));
        // Starting from a real address makes both outcomes visible: skipped types must overwrite
        // it with nil, and a throwing call must leave it unchanged.
        InetAddress a = InetAddress::fromString("9.9.9.9/9");
        const InetAddress before = a;
        switch (r.outcome) {
            case NIL:
                EXPECT_EQ(a.deserialize(b, 0), r.length);
                EXPECT_TRUE(a.isNil());
                EXPECT_EQ(a, InetAddress());
                break;
            case INVALID:
                // A manual try block is used because the message is compared as well as the type.
                // An exception of another type is not caught here and fails the test by itself.
                try {
                    a.deserialize(b, 0);
                    ADD_FAILURE() << "no exception";
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "invalid serialized InetAddress");
                }
                EXPECT_EQ(a, before);
                break;
            case OUT_OF_RANGE:
                EXPECT_THROW(a.deserialize(b, 0), std::out_of_range);
                EXPECT_EQ(a, before);
                break;
        }
    }
}

// Callers walk a buffer by adding each returned length to the position. The entries take 7 + 1 +
// 19 + 7 bytes, then 5 for the skipped type 3 and 7 for the last one, 46 in total.
TEST(InetAddressTest, ConsecutiveEntriesDeserializeInSequence) {
    Buffer<128> b;
    const std::vector<InetAddress> in = {InetAddress::fromString("10.0.0.1/1"), InetAddress(),
                                         InetAddress::fromString("::1/65535"), InetAddress::LO4};
    for (const InetAddress& a : in) a.serialize(b);
    // Hand-builds a type 3 entry with a two-byte body. The length is read high byte first, so this
    // works only while Buffer::append writes uint16_t in that order.
    b.append(uint8_t(3));
    b.append(uint16_t(2));
    b.append(uint16_t(0xffff));
    InetAddress::fromString("1.1.1.1/1").serialize(b);

    Buffer<128> exact(b.data(), b.size());
    unsigned pos = 0;
    for (const InetAddress& expect : in) {
        InetAddress a;
        pos += a.deserialize(exact, pos);
        EXPECT_EQ(a, expect);
    }
    InetAddress skipped = InetAddress::LO6;
    // The result is nil, but the position still advances by 3 + 2 = 5. Treating nil as nothing
    // consumed would make the next read start inside this entry.
    pos += skipped.deserialize(exact, pos);
    EXPECT_TRUE(skipped.isNil());
    InetAddress last;
    pos += last.deserialize(exact, pos);
    EXPECT_EQ(last.toString(), "1.1.1.1/1");
    EXPECT_EQ(pos, exact.size());
    EXPECT_THROW(last.deserialize(exact, pos), std::out_of_range);
}

// The IPv6 socket address must survive byte for byte, and sockaddrLength must match the family,
// since system calls take both together. Nil and non-IP values report length 0. A pointer to an
// AF_UNIX address and a null pointer are both accepted and give nil.
TEST(InetAddressTest, ConvertsToAndFromSocketAddresses) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(9993);
    sin6.sin6_addr = in6addr_loopback;
    const InetAddress a(reinterpret_cast<const sockaddr*>(&sin6));
    EXPECT_EQ(a.toString(), "0000:0000:0000:0000:0000:0000:0000:0001/9993");
    EXPECT_EQ(a.sockaddrLength(), socklen_t(sizeof(sockaddr_in6)));
    EXPECT_EQ(std::memcmp(a.asSockaddr(), &sin6, sizeof(sin6)), 0);
    EXPECT_EQ(InetAddress::LO4.sockaddrLength(), socklen_t(sizeof(sockaddr_in)));
    EXPECT_EQ(InetAddress().sockaddrLength(), socklen_t(0));

    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    EXPECT_TRUE(InetAddress(reinterpret_cast<const sockaddr*>(&sun)).isNil());
    EXPECT_TRUE(InetAddress(static_cast<const sockaddr*>(nullptr)).isNil());

    const InetAddress u = unixStorage();
    EXPECT_TRUE(u.isNil());
    EXPECT_EQ(u.sockaddrLength(), socklen_t(0));
    EXPECT_EQ(u.port(), 0u);
}

// LO4 has port 0, which asks the kernel to pick a free port. The name read back therefore has the
// same IP but a nonzero port, and the test cannot collide with a port already in use.
TEST(InetAddressTest, SocketCallsAcceptTheSocketAddress) {
    // Bind to loopback through the conversion and read the bound name back.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, InetAddress::LO4.asSockaddr(), InetAddress::LO4.sockaddrLength()), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    close(fd);
    const InetAddress bound(reinterpret_cast<const sockaddr*>(&ss));
    EXPECT_TRUE(bound.ipsEqual(InetAddress::LO4));
    EXPECT_NE(bound.port(), 0u);
    // The pointer and sockaddr_storage constructors must give equal values for the same stored
    // address.
    EXPECT_EQ(InetAddress(ss), bound);
}

// The key is stored with one padding and looked up with another, filled with the byte i from 0 to
// 199. The lookup succeeds only if both hashCode and operator== ignore sin_zero; hashing the raw
// structure would miss from i = 1 on in almost every case.
TEST(InetAddressTest, FindsHashTableEntryByAnEqualAddressWithOtherPadding) {
    // Received addresses come with whatever the kernel left in the padding.
    kv::HashTable<InetAddress, int> table(4);
    std::mt19937 rng(testSeed());
    for (int i = 0; i < 200; ++i) {
        uint8_t ip[4];
        for (uint8_t& b : ip) b = uint8_t(rng());
        table.set(InetAddress(ip, 4, 9993), i);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(9993);
        std::memcpy(&sin.sin_addr, ip, 4);
        std::memset(sin.sin_zero, i, sizeof(sin.sin_zero));
        const int* found = table.get(InetAddress(reinterpret_cast<const sockaddr*>(&sin)));
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(*found, i);
    }
}
