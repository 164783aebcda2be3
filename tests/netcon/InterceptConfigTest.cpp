// What decides which sockets the intercept library takes over: the
// network's address list as the launcher passes it, and the network id.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/RunCommand.hpp"
#include "netcon/intercept/InterceptConfig.hpp"

namespace {

// Gives the address in host byte order, which is how the tests compare own addresses and masks.
// The result of inet_pton is not looked at, so pass valid dotted literals.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

TEST(InterceptConfigTest, AddressListGivesOwnAddressesAndTheirSubnets) {
    struct Row {
        const char* label;
        const char* text;
        std::vector<std::pair<const char*, int>> expected;  // own address, prefix bits
    };
    const std::vector<Row> rows = {
        {"one entry", "10.1.2.3/24", {{"10.1.2.3", 24}}},
        {"several, empty between", "10.1.2.3/24,,192.168.7.9/16", {{"10.1.2.3", 24}, {"192.168.7.9", 16}}},
        {"host and everything", "10.0.0.1/32,10.0.0.2/0", {{"10.0.0.1", 32}, {"10.0.0.2", 0}}},
        {"prefix past 32", "10.0.0.1/33", {}},
        {"no prefix", "10.0.0.1", {}},
        {"empty prefix", "10.0.0.1/", {}},
        {"signed prefix", "10.0.0.1/+8", {}},
        {"IPv6 skipped", "fd00::1/88,10.5.0.1/8", {{"10.5.0.1", 8}}},
        {"not an address", "10.0.0/8,ten/8", {}},
        {"nothing", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::vector<kvi::AddressRange> got = kvi::parseAddressRanges(row.text);
        // Stops on a wrong count, since the loop below indexes both vectors with the same i.
        ASSERT_EQ(got.size(), row.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].own, ip(row.expected[i].first));
            const int bits = row.expected[i].second;
            // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask of 0 separately; /24
            // gives ~0u << 8, that is 0xffffff00.
            EXPECT_EQ(got[i].mask, bits == 0 ? 0u : ~0u << (32 - bits));
        }
    }
    EXPECT_TRUE(kvi::parseAddressRanges(nullptr).empty());
}

TEST(InterceptConfigTest, RoutesOnlyAddressesInsideAssignedSubnets) {
    kvi::InterceptConfig c;
    c.ranges = kvi::parseAddressRanges("10.1.2.3/24,172.16.5.5/32");
    struct Row {
        const char* address;
        bool routed;
        bool own;
    };
    for (const Row& r : std::vector<Row>{{"10.1.2.3", true, true},
                                         {"10.1.2.0", true, false},
                                         {"10.1.2.255", true, false},
                                         {"10.1.3.1", false, false},
                                         {"172.16.5.5", true, true},
                                         {"172.16.5.6", false, false},
                                         {"127.0.0.1", false, false}}) {
        SCOPED_TRACE(r.address);
        EXPECT_EQ(c.routesToNetwork(ip(r.address)), r.routed);
        EXPECT_EQ(c.isOwnAddress(ip(r.address)), r.own);
    }
    EXPECT_EQ(c.firstOwnAddress(), ip("10.1.2.3"));
    // Without ranges nothing is routed, not even an address the list above covered.
    EXPECT_FALSE(kvi::InterceptConfig().routesToNetwork(ip("10.1.2.3")));
}

TEST(InterceptConfigTest, NetworkIdIsOneToSixteenHexDigits) {
    struct Row {
        const char* text;
        bool ok;
        uint64_t id;
    };
    // Sixteen digits fill 64 bits; 10000000000000000 has seventeen and is refused rather than cut.
    // The whole text must be hex digits, in either case, so a 0x prefix, a sign or a trailing
    // blank is refused too.
    for (const Row& r : std::vector<Row>{{"ffffffffffffffff", true, ~0ull},
                                         {"8056C2E21C0000AA", true, 0x8056c2e21c0000aaull},
                                         {"1", true, 1},
                                         {"", false, 0},
                                         {"10000000000000000", false, 0},
                                         {"0x12", false, 0},
                                         {"12 ", false, 0},
                                         {"-1", false, 0}}) {
        SCOPED_TRACE(r.text);
        uint64_t id = 0;
        EXPECT_EQ(kvi::parseNetworkId(r.text, id), r.ok);
        // What id holds after a refusal is left open here.
        if (r.ok) {
            EXPECT_EQ(id, r.id);
        }
    }
}

TEST(InterceptConfigTest, LauncherPassesOnlyIpv4AssignedAddresses) {
    struct Row {
        const char* label;
        const char* json;
        const char* ranges;
    };
    // The expected text is the comma-separated form that parseAddressRanges reads. Entries that
    // are IPv6 or not strings are left out, and input that is not a JSON object gives an empty
    // string.
    for (const Row& r : std::vector<Row>{
             {"both families", R"({"nwid":"ff","assignedAddresses":["fd80::1/88","10.147.17.5/24"]})", "10.147.17.5/24"},
             {"two IPv4", R"({"assignedAddresses":["10.1.0.1/16","10.2.0.1/16"]})", "10.1.0.1/16,10.2.0.1/16"},
             {"none yet", R"({"assignedAddresses":[]})", ""},
             {"wrong types skipped", R"({"assignedAddresses":[7,"10.3.0.1/8",null]})", "10.3.0.1/8"},
             {"not an object", R"(["10.1.0.1/16"])", ""},
             {"not JSON", "{", ""}}) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(kv::ipv4Ranges(r.json), r.ranges);
    }
}

TEST(InterceptConfigTest, Ipv6EntriesGiveOwnAddressesAndPrefixes) {
    struct Row {
        const char* label;
        const char* text;
        std::vector<std::pair<const char*, int>> expected;
    };
    for (const Row& row : std::vector<Row>{
             {"both families", "10.1.2.3/24,fd80:56c2:e21c::1/88", {{"fd80:56c2:e21c::1", 88}}},
             {"host route and everything", "fd00::1/128,fd00::2/0", {{"fd00::1", 128}, {"fd00::2", 0}}},
             {"prefix past 128", "fd00::1/129", {}},
             {"four digits", "fd00::1/0088", {}},
             {"not an address", "fd00:::1/64,fd00::1", {}}}) {
        SCOPED_TRACE(row.label);
        const std::vector<kvi::AddressRange6> got = kvi::parseAddressRanges6(row.text);
        ASSERT_EQ(got.size(), row.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            in6_addr a{};
            inet_pton(AF_INET6, row.expected[i].first, &a);
            EXPECT_EQ(std::memcmp(got[i].own, &a, 16), 0);
            EXPECT_EQ(got[i].bits, row.expected[i].second);
        }
    }
    kvi::InterceptConfig c;
    c.ranges6 = kvi::parseAddressRanges6("fd80:56c2:e21c::1/88,fc00:1:2:3::9/61");
    struct Route {
        const char* address;
        bool routed, own;
    };
    for (const Route& r : std::vector<Route>{{"fd80:56c2:e21c::1", true, true},
                                             {"fd80:56c2:e21c:0:0:ff:ffff:1", true, false},  // inside /88
                                             {"fd80:56c2:e21c:0:0:100::1", false, false},
                                             {"fd80:56c2:e21d::1", false, false},
                                             {"fc00:1:2:7::1", true, false},   // inside /61
                                             {"fc00:1:2:8::1", false, false},  // the next /61
                                             {"::1", false, false}}) {
        SCOPED_TRACE(r.address);
        in6_addr a{};
        inet_pton(AF_INET6, r.address, &a);
        EXPECT_EQ(c.routesToNetwork6(a.s6_addr), r.routed);
        EXPECT_EQ(c.isOwnAddress6(a.s6_addr), r.own);
    }
}

TEST(InterceptConfigTest, LauncherPassesBothFamiliesInOneList) {
    struct Row {
        const char* label;
        const char* json;
        const char* ranges6;
        const char* passed;
    };
    for (const Row& r : std::vector<Row>{
             {"both families", R"({"assignedAddresses":["fd80::1/88","10.147.17.5/24","fc00::9/40"]})",
              "fd80::1/88,fc00::9/40", "10.147.17.5/24,fd80::1/88,fc00::9/40"},
             {"IPv6 only", R"({"assignedAddresses":["fd80::1/88"]})", "fd80::1/88", "fd80::1/88"},
             {"IPv4 only", R"({"assignedAddresses":["10.1.0.1/16"]})", "", "10.1.0.1/16"},
             {"none", R"({"assignedAddresses":[]})", "", ""}}) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(kv::ipv6Ranges(r.json), r.ranges6);
        kv::UsableNetwork net;
        net.ranges = kv::ipv4Ranges(r.json);
        net.ranges6 = kv::ipv6Ranges(r.json);
        EXPECT_EQ(kv::interceptRanges(net), r.passed);
    }
}

}  // namespace
