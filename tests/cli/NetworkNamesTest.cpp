// Names the proxy resolves: a member's node address, on the test network by
// its rule and elsewhere from the controller's member list, fetched again
// on a miss no more often than the refresh time allows.
#include <gtest/gtest.h>

#include <string>

#include "cli/NetworkNames.hpp"

namespace kv {
namespace {

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
           "." + std::to_string(a & 0xff);
}

TEST(NetworkNamesTest, TestNetworkMembersResolveByTheirNodeAddress) {
    NetworkNames names(0xffffffffffffffffULL, nullptr);
    struct Row {
        const char* name;
        const char* expected;  // null: not a name
    } rows[] = {
        {"89abcdef01", "10.205.239.1"},
        {"89ABCDEF01.KELVORIN", "10.205.239.1"},
        {"89abcdef01.kelvorin.", "10.205.239.1"},
        {"00000000ff", "10.0.0.254"},  // the rule keeps .255 for broadcast
        {"0000000100", "10.0.1.1"},    // and .0 for the network
        {"89abcdef0", nullptr},
        {"89abcdef012", nullptr},
        {"89abcdef01.example", nullptr},
        {"zzabcdef01", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t ip = 0;
        EXPECT_EQ(names.resolve(row.name, ip, 0), row.expected != nullptr);
        if (row.expected) {
            EXPECT_EQ(dotted(ip), row.expected);
        }
    }
}

TEST(NetworkNamesTest, ControlledNetworkMembersComeFromTheMemberListFetchedAgainOnlyAfterTheRefreshTime) {
    int fetches = 0;
    std::string list = R"([{"address":"1111111111","ipAssignments":["fd00::1/88","10.9.0.7/16"]},
                           {"address":"2222222222","ipAssignments":[]},
                           {"address":"not-an-address","ipAssignments":["10.9.0.9/16"]}])";
    NetworkNames names(0x8056c2e21c000001ULL, [&](std::string& json) {
        ++fetches;
        json = list;
        return true;
    });
    uint32_t ip = 0;
    EXPECT_TRUE(names.resolve("1111111111", ip, 1000));
    EXPECT_EQ(dotted(ip), "10.9.0.7");
    EXPECT_FALSE(names.resolve("2222222222", ip, 1000)) << "a member without an IPv4 address";
    EXPECT_EQ(fetches, 1) << "a miss soon after a fetch fetches nothing";
    // The member gets an address; the next miss after the refresh time sees it.
    list = R"([{"address":"2222222222","ipAssignments":["10.9.0.8/16"]}])";
    EXPECT_FALSE(names.resolve("2222222222", ip, 1000 + NetworkNames::NAMES_REFRESH_MS - 1));
    EXPECT_TRUE(names.resolve("2222222222", ip, 1000 + NetworkNames::NAMES_REFRESH_MS));
    EXPECT_EQ(dotted(ip), "10.9.0.8");
    EXPECT_EQ(fetches, 2);
}

TEST(NetworkNamesTest, IPv6ComesFromTheSameListsAndIPv4StaysFirst) {
    // The test network's rule: fd, the network id, 99 93, the node address.
    NetworkNames test(0xffffffffffffffffULL, nullptr);
    uint8_t v6[16];
    ASSERT_TRUE(test.resolve6("89abcdef01.kelvorin", v6, 0));
    const uint8_t rule[16] = {0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x99, 0x93, 0x89, 0xab, 0xcd, 0xef, 0x01};
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v6), 16), std::string(reinterpret_cast<const char*>(rule), 16));

    int fetches = 0;
    std::string list = R"([{"address":"1111111111","ipAssignments":["10.9.0.7/16","fd00::7/88","fd00::8/88"]},
                           {"address":"3333333333","ipAssignments":["fd00::3/88"]}])";
    NetworkNames names(0x8056c2e21c000001ULL, [&](std::string& json) {
        ++fetches;
        json = list;
        return true;
    });
    uint32_t ip = 0;
    ASSERT_TRUE(names.resolve6("1111111111", v6, 1000));
    EXPECT_EQ(v6[15], 7) << "the first IPv6 assignment";
    EXPECT_TRUE(names.resolve("1111111111", ip, 1000));
    ASSERT_TRUE(names.resolve6("3333333333", v6, 1000));
    EXPECT_EQ(v6[15], 3);
    EXPECT_FALSE(names.resolve("3333333333", ip, 1000)) << "an IPv6-only member has no IPv4 address";
    EXPECT_EQ(fetches, 1);
    // Given an IPv4 address later, the next miss after the refresh time sees it.
    list = R"([{"address":"3333333333","ipAssignments":["fd00::3/88","10.9.0.3/16"]}])";
    EXPECT_TRUE(names.resolve("3333333333", ip, 1000 + NetworkNames::NAMES_REFRESH_MS));
    EXPECT_EQ(dotted(ip), "10.9.0.3");
}

TEST(NetworkNamesTest, NoMemberListMeansNoNames) {
    NetworkNames names(0x8056c2e21c000001ULL, [](std::string&) { return false; });
    uint32_t ip = 0;
    EXPECT_FALSE(names.resolve("1111111111", ip, 0));
    EXPECT_TRUE(NetworkNames::membersFromJson("not json").empty());
    EXPECT_TRUE(NetworkNames::membersFromJson(R"({"address":"1111111111"})").empty());
}

}  // namespace
}  // namespace kv
