// The address arithmetic the proxy decides with: which IPv6 destinations
// are inside the network's ranges, and how endpoints read and compare as
// keys of the UDP flow tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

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
