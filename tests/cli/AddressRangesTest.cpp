// The address arithmetic the proxy decides with: which IPv6 destinations
// are inside the network's ranges, and how endpoints read and compare as
// keys of the UDP flow tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "cli/RangeLists.hpp"
#include "cli/Socks5Proxy.hpp"

namespace kv {
namespace {

Ipv6Range range(const char* prefix, unsigned bits) {
    Ipv6Range r;
    EXPECT_EQ(inet_pton(AF_INET6, prefix, r.prefix), 1);
    r.bits = bits;
    return r;
}

SocketAddress endpoint(const char* ip, uint16_t port) {
    Socks5Address a;
    a.port = port;
    if (inet_pton(AF_INET6, ip, a.ipv6) == 1) {
        a.type = Socks5Address::IPV6;
    } else {
        struct in_addr v4;
        EXPECT_EQ(inet_pton(AF_INET, ip, &v4), 1);
        a.ipv4 = ntohl(v4.s_addr);
    }
    return SocketAddress::ofSocks5(a);
}

TEST(AddressRangesTest, Ipv6RangesHoldExactlyTheirPrefix) {
    struct Row {
        const char* prefix;
        unsigned bits;
        const char* address;
        bool inside;
    } rows[] = {
        {"fdff:ffff:ffff:ffff:ff99:9300::", 88, "fdff:ffff:ffff:ffff:ff99:9389:abcd:ef01", true},
        {"fdff:ffff:ffff:ffff:ff99:9300::", 88, "fdff:ffff:ffff:ffff:ff99:9489:abcd:ef01", false},
        {"fdff:ffff:ffff:ffff:ff99:9300::", 88, "fdff:ffff:ffff:ffff:ff99:93ff:ffff:ffff", true},
        {"fc00::", 7, "fdab::1", true},   // the prefix ends inside a byte
        {"fc00::", 7, "fe80::1", false},
        {"fd00::1", 128, "fd00::1", true},
        {"fd00::1", 128, "fd00::2", false},
        {"::", 0, "2001:db8::1", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.prefix) + "/" + std::to_string(row.bits) + " " + row.address);
        uint8_t a[16];
        ASSERT_EQ(inet_pton(AF_INET6, row.address, a), 1);
        EXPECT_EQ(range(row.prefix, row.bits).contains(a), row.inside);
    }
}

// The service's range lists: only whole ranges of the family are kept, and
// bits past the family's width (which would shift past the word) drop the
// item rather than make a range up.
TEST(AddressRangesTest, RangeListsKeepOnlyRangesOfTheirFamily) {
    struct Row {
        const char* text;
        const char* v4;  // "network/mask ..." of the IPv4 ranges kept
        const char* first;
        size_t v6;       // IPv6 ranges kept
    } rows[] = {
        {"", "", "0.0.0.0", 0},
        {"10.1.2.3/8,192.168.7.9/24", "10.0.0.0/255.0.0.0 192.168.7.0/255.255.255.0 ", "10.1.2.3", 0},
        {"10.1.2.3/33,1.2.3.4/0", "0.0.0.0/0.0.0.0 ", "1.2.3.4", 0},
        {"1.2.3.4/99999999,5.6.7.8/32", "5.6.7.8/255.255.255.255 ", "5.6.7.8", 0},
        {"x/8,1.2.3.4,/8", "", "0.0.0.0", 0},
        {"fd00::1/129,::/0,fe80::/10,1.2.3.4/16", "1.2.0.0/255.255.0.0 ", "1.2.3.4", 2},
    };
    const auto dotted = [](uint32_t a) {
        char buf[INET_ADDRSTRLEN];
        const uint32_t n = htonl(a);
        inet_ntop(AF_INET, &n, buf, sizeof(buf));
        return std::string(buf);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        uint32_t first = 7;
        std::string kept;
        for (const Ipv4Range& r : parseRanges(row.text, first)) kept += dotted(r.network) + "/" + dotted(r.mask) + " ";
        EXPECT_EQ(kept, row.v4);
        EXPECT_EQ(dotted(first), row.first);
        const std::vector<Ipv6Range> v6 = parseRanges6(row.text);
        EXPECT_EQ(v6.size(), row.v6);
        for (const Ipv6Range& r : v6) EXPECT_LE(r.bits, 128u);
    }
}

TEST(AddressRangesTest, EndpointsReadAndCompareByFamilyAddressAndPort) {
    EXPECT_EQ(endpoint("10.1.2.3", 53).text(), "10.1.2.3:53");
    EXPECT_EQ(endpoint("fd00::1", 53).text(), "[fd00::1]:53");
    EXPECT_TRUE(endpoint("10.1.2.3", 53) == endpoint("10.1.2.3", 53));
    EXPECT_FALSE(endpoint("10.1.2.3", 53) == endpoint("10.1.2.3", 54));
    EXPECT_FALSE(endpoint("10.1.2.3", 53) == endpoint("10.1.2.4", 53));
    EXPECT_FALSE(endpoint("fd00::1", 53) == endpoint("fd00::2", 53));
    EXPECT_TRUE(endpoint("10.1.2.3", 53).sameHost(endpoint("10.1.2.3", 9)));
    EXPECT_FALSE(endpoint("10.1.2.3", 53).sameHost(endpoint("fd00::1", 53)));
    // A strict order: of two different endpoints exactly one is first.
    const SocketAddress a = endpoint("10.1.2.3", 53), b = endpoint("fd00::1", 53);
    EXPECT_NE(a < b, b < a);
    // Back to the protocol's form and again.
    EXPECT_EQ(SocketAddress::ofSocks5(b.toSocks5()).text(), "[fd00::1]:53");
}

}  // namespace
}  // namespace kv
