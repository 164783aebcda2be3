/*
 * Checks how the key/value pairs of a Dictionary become a NetworkConfig, from defaults and number
 * parsing through list splitting and limits to equality and the built-in test configuration. Most
 * cases go through parse(), which puts a valid network ID in front of the keys under test; the
 * refusal table calls fromDictionary directly so that it can omit or damage that ID. Tables pair
 * input keys with an expectation, and SCOPED_TRACE names the failing row. Address lists are
 * compared as comma-joined text, which pins their order and netmasks as well as their members.
 */
#include "wire/NetworkConfig.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using kv::Address;
using kv::CertificateOfMembership;
using kv::Dictionary;
using kv::InetAddress;
using kv::NetworkConfig;
using kv::RefPtr;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

Dictionary dict(const Keys& keys) {
    Dictionary d;
    for (const auto& kv : keys) d[kv.first] = kv.second;
    return d;
}

// nwid is the one key without a usable default.
RefPtr<NetworkConfig> parse(Keys keys) {
    // The ID is placed first, so a "nwid" in the caller's own keys would be assigned after it. The
    // parameter is taken by value, which keeps the insertion away from the caller's list.
    keys.insert(keys.begin(), {"nwid", "8056c2e21c000001"});
    return NetworkConfig::fromDictionary(dict(keys));
}

// The separator depends on whether any text exists yet, so the first entry gets none and an empty
// vector gives "", the value that rows expecting no entries compare with.
std::string listOf(const std::vector<InetAddress>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : ",") + a.toString();
    return s;
}

// Builds lists of identical entries, which show whether a limit counts entries before or after
// duplicates are removed. For example, repeat("fd00::/8", 2) gives "fd00::/8,fd00::/8".
std::string repeat(const std::string& entry, unsigned n) {
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += (i ? "," : "") + entry;
    return s;
}

// n distinct entries "10.<i>.0.1/<bits>" (bits 32: assigned) or
// "10.<i>.0.0/16" (routes).
std::string distinctV4(unsigned n, bool routes) {
    std::string s;
    for (unsigned i = 0; i < n; ++i)
        s += (i ? "," : "") + std::string("10.") + std::to_string(i) + (routes ? ".0.0/16" : ".0.1/32");
    return s;
}

}  // namespace

TEST(NetworkConfigTest, MissingKeysTakeTheirDefaults) {
    const auto c = parse({});
    EXPECT_EQ(c->networkId(), 0x8056c2e21c000001ULL);
    EXPECT_EQ(c->timestamp(), 0u);
    // An absent revision reads as 1, not 0 like the timestamp; an explicit "r" of 0 is kept, as
    // the scalar table shows.
    EXPECT_EQ(c->revision(), 1u);
    EXPECT_EQ(c->targetNode(), Address());
    EXPECT_EQ(c->multicastRecipientLimit(), 32u);
    EXPECT_FALSE(c->passiveBridging());
    // With no keys a network is private and allows broadcast, so "p" and "eb" must be given as 0
    // to turn these off, while passive bridging must be turned on.
    EXPECT_TRUE(c->isPrivate());
    EXPECT_TRUE(c->broadcastEnabled());
    EXPECT_EQ(c->shortName(), "");
    EXPECT_TRUE(c->routes().empty());
    EXPECT_TRUE(c->assignedAddresses().empty());
    EXPECT_TRUE(c->gateways().empty());
    EXPECT_TRUE(c->designatedBridges().empty());
    EXPECT_TRUE(c->relays().empty());
    EXPECT_TRUE(c->membershipCertificate().empty());
    // Without "et" nothing at all is carried.
    for (unsigned t : {1u, 0x800u, 0x806u, 0x86ddu, 0xffffu}) EXPECT_FALSE(c->allowsEtherType(t)) << t;
}

TEST(NetworkConfigTest, ReadsEachScalarKey) {
    struct Row {
        const char* label;
        Keys keys;
        // The generic lambdas bind auto& to a const NetworkConfig, so a predicate can use const
        // accessors only.
        std::function<bool(const NetworkConfig&)> holds;
    };
    // Numbers are hex text read up to the first character that does not fit: "12zz" gives 0x12 and
    // "zz" gives 0. The timestamp keeps more than 32 bits, but "ml" and "pb" are cut to their low
    // 32, so 100000000 (2 to the power 32) becomes 0. For "ml" a zero then means the default of
    // 32, and for "pb" it means off. An "id" of eight digits gives the empty Address instead of an
    // error.
    const Row rows[] = {
        {"ts hex", {{"ts", "16b1f2c3d4e"}}, [](auto& c) { return c.timestamp() == 0x16b1f2c3d4eULL; }},
        {"r hex", {{"r", "2a"}}, [](auto& c) { return c.revision() == 0x2a; }},
        {"r zero", {{"r", "0"}}, [](auto& c) { return c.revision() == 0; }},
        {"hex reads its prefix", {{"ts", "12zz"}}, [](auto& c) { return c.timestamp() == 0x12; }},
        {"non-hex reads 0", {{"ts", "zz"}}, [](auto& c) { return c.timestamp() == 0; }},
        {"0x prefix as strtoull", {{"ts", "0x10"}}, [](auto& c) { return c.timestamp() == 0x10; }},
        {"id 10 digits", {{"id", "0102030405"}}, [](auto& c) { return c.targetNode() == Address(0x0102030405ULL); }},
        {"id too short", {{"id", "01020304"}}, [](auto& c) { return c.targetNode() == Address(); }},
        {"ml given", {{"ml", "a"}}, [](auto& c) { return c.multicastRecipientLimit() == 10; }},
        {"ml zero", {{"ml", "0"}}, [](auto& c) { return c.multicastRecipientLimit() == 32; }},
        {"ml low 32 bits zero", {{"ml", "100000000"}}, [](auto& c) { return c.multicastRecipientLimit() == 32; }},
        {"pb set", {{"pb", "1"}}, [](auto& c) { return c.passiveBridging(); }},
        {"pb high bits only", {{"pb", "100000000"}}, [](auto& c) { return !c.passiveBridging(); }},
        {"p clear", {{"p", "0"}}, [](auto& c) { return c.isPublic() && !c.isPrivate(); }},
        {"p any non-zero", {{"p", "ff"}}, [](auto& c) { return c.isPrivate(); }},
        {"eb clear", {{"eb", "0"}}, [](auto& c) { return !c.broadcastEnabled(); }},
        {"n as is", {{"n", "my net = 1"}}, [](auto& c) { return c.shortName() == "my net = 1"; }},
        {"n of 255", {{"n", std::string(255, 'x')}}, [](auto& c) { return c.shortName().size() == 255; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // The pointer returned by parse() is a temporary that lives until the end of this full
        // expression, so the reference is valid while the predicate runs.
        EXPECT_TRUE(r.holds(*parse(r.keys)));
    }
}

TEST(NetworkConfigTest, RefusesWithTheDocumentedMessages) {
    struct Row {
        const char* label;
        Keys keys;  // without the nwid default
        const char* message;
    };
    const std::string nwid = "8056c2e21c000001";
    // The limits are 255 name characters, 16 routes and 16 assigned addresses. Entries of v4s and
    // v6s are added together, so 9 + 8 = 17 is refused although neither list is over the limit
    // alone. Duplicates count as well, even though a successful parse keeps just one of them. When
    // several limits are broken, the name is reported first, then routes, then assigned addresses,
    // and callers see only that one message.
    const Row rows[] = {
        {"no nwid", {{"n", "x"}}, "configuration contains zero network ID"},
        {"nwid 0", {{"nwid", "0"}}, "configuration contains zero network ID"},
        {"nwid not hex", {{"nwid", "xyz"}}, "configuration contains zero network ID"},
        {"name of 256", {{"nwid", nwid}, {"n", std::string(256, 'x')}},
         "network short name too long (max: 255 characters)"},
        {"name checked before addresses", {{"nwid", nwid}, {"n", std::string(300, 'x')}, {"v4s", distinctV4(17, false)}},
         "network short name too long (max: 255 characters)"},
        {"17 routes", {{"nwid", nwid}, {"v4s", distinctV4(17, true)}}, "too many KV-assigned routes"},
        {"17 assigned", {{"nwid", nwid}, {"v4s", distinctV4(17, false)}}, "too many KV-assigned IP addresses"},
        {"17 copies of one address", {{"nwid", nwid}, {"v4s", repeat("10.1.2.3/24", 17)}},
         "too many KV-assigned IP addresses"},
        {"17 copies of one route", {{"nwid", nwid}, {"v6s", repeat("fd00::/8", 17)}}, "too many KV-assigned routes"},
        {"routes counted before assigned",
         {{"nwid", nwid}, {"v4s", distinctV4(17, false)}, {"v6s", repeat("fd00::/8", 17)}},
         "too many KV-assigned routes"},
        {"split over v4s and v6s", {{"nwid", nwid}, {"v4s", distinctV4(9, false)}, {"v6s", repeat("fd00::1/64", 8)}},
         "too many KV-assigned IP addresses"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        try {
            NetworkConfig::fromDictionary(dict(r.keys));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // The whole text is compared, so rewording an exception message means changing this
            // table too.
            EXPECT_STREQ(e.what(), r.message);
        }
    }
    // Exactly at the limits is fine.
    const auto c = parse({{"v4s", distinctV4(16, false) + "," + distinctV4(16, true)}});
    // All 32 entries came in through the one v4s key, which shows that the two limits are counted
    // separately and not per key.
    EXPECT_EQ(c->assignedAddresses().size(), 16u);
    EXPECT_EQ(c->routes().size(), 16u);
}

TEST(NetworkConfigTest, SplitsAddressListsIntoRoutesAndAssignedAddresses) {
    struct Row {
        const char* label;
        Keys keys;
        const char* routes;
        const char* assigned;
    };
    // Entries that do not parse, lack a netmask or have one out of range are skipped without
    // failing the whole configuration. Both results come out sorted and without duplicates, and
    // the address family follows from the entry, not from the key it arrived under.
    const Row rows[] = {
        {"network and host in one /24", {{"v4s", "10.1.2.0/24,10.1.2.3/24"}}, "10.1.2.0/24", "10.1.2.3/24"},
        {"/32 is assigned", {{"v4s", "10.1.2.0/32"}}, "", "10.1.2.0/32"},
        {"/0 and /33 dropped", {{"v4s", "10.1.2.3/0,10.1.2.3/33"}}, "", ""},
        {"no netmask dropped", {{"v4s", "10.1.2.3"}}, "", ""},
        {"garbage dropped", {{"v4s", "nonsense,,/8,10.1.2.3/x"}}, "", ""},
        {"sorted and unique", {{"v4s", "10.9.0.1/8,10.1.0.1/8,10.9.0.1/8"}}, "", "10.1.0.1/8,10.9.0.1/8"},
        {"v6 route and /128",
         {{"v6s", "fd00::/8,fd00::1/128,fd00::1/129"}},
         "fd00:0000:0000:0000:0000:0000:0000:0000/8",
         "fd00:0000:0000:0000:0000:0000:0000:0001/128"},
        {"v6 only, v4s empty", {{"v4s", ""}, {"v6s", "fd00::2/88"}}, "", "fd00:0000:0000:0000:0000:0000:0000:0002/88"},
        {"v4s may hold IPv6", {{"v4s", "fd00::2/100"}}, "", "fd00:0000:0000:0000:0000:0000:0000:0002/100"},
        {"joined lists", {{"v4s", "10.0.0.0/8"}, {"v6s", "fd00::9/64"}}, "10.0.0.0/8",
         "fd00:0000:0000:0000:0000:0000:0000:0009/64"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const auto c = parse(r.keys);
        EXPECT_EQ(listOf(c->routes()), r.routes);
        EXPECT_EQ(listOf(c->assignedAddresses()), r.assigned);
    }
}

TEST(NetworkConfigTest, ReadsGatewaysBridgesAndRelays) {
    // Each list mixes good entries with repeats and malformed ones, because bad entries must drop
    // out one by one while the rest survive. A gateway may end in /0, which the v4s list would
    // drop.
    const auto c = parse({
        {"gw", "10.0.0.9/0,10.0.0.1/0,10.0.0.9/0,junk,fd00::1/0"},
        {"ab", "0a0b0c0d0e,010203040,01020304050,ffffffffff,0000000000,0102030405,0a0b0c0d0e"},
        {"rl", "0a0b0c0d0e;10.0.0.1/9993,0102030405;,0102030405;,ff01020304;10.0.0.1/1,"
               "0102030;405;10.0.0.2/1,0a0b0c0d0e;10.0.0.0/1,0000000000;"},
    });
    EXPECT_EQ(listOf(c->gateways()),
              "10.0.0.9/0,10.0.0.1/0,fd00:0000:0000:0000:0000:0000:0000:0001/0");  // arrival order
    // Seven entries shrink to two: 010203040 and 01020304050 have nine and eleven digits instead
    // of ten, ffffffffff and 0000000000 are not accepted as node addresses, and 0a0b0c0d0e comes
    // twice. The rest is sorted by address, unlike the gateways.
    ASSERT_EQ(c->designatedBridges().size(), 2u);
    EXPECT_EQ(c->designatedBridges()[0], Address(0x0102030405ULL));
    EXPECT_EQ(c->designatedBridges()[1], Address(0x0a0b0c0d0eULL));

    ASSERT_EQ(c->relays().size(), 3u);
    EXPECT_EQ(c->relays()[0].first, Address(0x0102030405ULL));
    EXPECT_TRUE(c->relays()[0].second.isNil());
    EXPECT_EQ(c->relays()[1].first, Address(0x0a0b0c0d0eULL));
    EXPECT_EQ(c->relays()[1].second.toString(), "10.0.0.0/1");
    EXPECT_EQ(c->relays()[2].second.toString(), "10.0.0.1/9993");
}

TEST(NetworkConfigTest, EtherTypeTable) {
    struct Row {
        const char* label;
        const char* et;
        std::vector<unsigned> allowed, refused;
    };
    // Listed values wrap at 0x10000, so 10800 sets the bit for 0x800, but the queried type does
    // not wrap: 0x10000 is refused even when bit 0 allows everything else. Empty entries must be
    // skipped and not read as 0, since a 0 would set bit 0 and open the network to all types from
    // 1 to 0xffff.
    const Row rows[] = {
        {"listed only", "800,806", {0x800, 0x806}, {0x86dd, 0x801, 1, 0}},
        {"bit 0 allows all but 0", "0", {1, 0x800, 0x86dd, 0xffff}, {0, 0x10000}},
        {"values wrap modulo the table", "10800", {0x800}, {0x801}},
        {"empty entries ignored", ",,806,", {0x806}, {0x800, 1}},
        {"highest", "ffff", {0xffff}, {0xfffe}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const auto c = parse({{"et", r.et}});
        for (unsigned t : r.allowed) EXPECT_TRUE(c->allowsEtherType(t)) << std::hex << t;
        for (unsigned t : r.refused) EXPECT_FALSE(c->allowsEtherType(t)) << std::hex << t;
    }
}

TEST(NetworkConfigTest, AllowsBridgingForPassiveNetworksAndDesignatedBridges) {
    const Address bridge(0x0102030405ULL), other(0x0a0b0c0d0eULL);
    // This configuration leaves "pb" out and the passive one below leaves "ab" out, so each of the
    // two ways to permit bridging is tested alone.
    const auto designated = parse({{"ab", "0102030405"}});
    EXPECT_TRUE(designated->allowsBridging(bridge));
    EXPECT_FALSE(designated->allowsBridging(other));
    const auto passive = parse({{"pb", "1"}});
    EXPECT_TRUE(passive->allowsBridging(other));
    EXPECT_FALSE(parse({})->allowsBridging(bridge));
}

TEST(NetworkConfigTest, CarriesTheMembershipCertificate) {
    CertificateOfMembership com;
    com.putQualifier(0, 100, 10);
    com.putQualifier(1, 0x8056c2e21c000001ULL, 0);
    com.putQualifier(2, 0x0102030405ULL, 0);
    // The certificate travels as text inside the dictionary, so toString() and the parser must
    // agree for the result to compare equal.
    const auto c = parse({{"com", com.toString()}});
    EXPECT_EQ(c->membershipCertificate(), com);
}

TEST(NetworkConfigTest, EqualityIgnoresOnlyTheRevision) {
    // Every key that is changed later has to be present here, even "com" with an empty value,
    // because the helper below only replaces existing entries. A key missing from this list would
    // leave the configuration unchanged and the inequality checks would fail.
    const Keys base = {{"ts", "5"}, {"r", "1"}, {"et", "800"}, {"id", "0102030405"}, {"ml", "8"},
                       {"pb", "0"}, {"p", "1"}, {"eb", "1"}, {"n", "net"}, {"v4s", "10.0.0.0/8,10.0.0.5/8"},
                       {"gw", "10.0.0.1/0"}, {"ab", "0a0b0c0d0e"}, {"rl", "0a0b0c0d0e;"}, {"com", ""}};
    const auto a = parse(base);
    EXPECT_TRUE(*a == *parse(base));

    auto with = [&](const std::string& key, const std::string& value) {
        Keys k = base;
        for (auto& e : k)
            if (e.first == key) e.second = value;
        return parse(k);
    };
    EXPECT_TRUE(*a == *with("r", "99")) << "revision is not compared";

    CertificateOfMembership com;
    com.putQualifier(1, 1, 0);
    const std::pair<std::string, std::string> changes[] = {
        {"ts", "6"}, {"et", "806"}, {"id", "0102030406"}, {"ml", "9"}, {"pb", "1"}, {"p", "0"}, {"eb", "0"},
        {"n", "Net"}, {"v4s", "10.0.0.0/8,10.0.0.6/8"}, {"v4s", "11.0.0.0/8,10.0.0.5/8"}, {"gw", "10.0.0.2/0"},
        {"ab", "0a0b0c0d0f"}, {"rl", "0a0b0c0d0e;10.0.0.1/9993"}, {"com", com.toString()},
    };
    for (const auto& ch : changes) {
        SCOPED_TRACE(ch.first + "=" + ch.second);
        const auto b = with(ch.first, ch.second);
        EXPECT_FALSE(*a == *b);
        EXPECT_TRUE(*a != *b);
    }
}

TEST(NetworkConfigTest, TestNetworkConfiguration) {
    const Address self(0x8056c2e21cULL);
    const auto c = NetworkConfig::makeTestNetworkConfig(self);
    EXPECT_EQ(c->networkId(), 0xffffffffffffffffULL);
    EXPECT_EQ(c->timestamp(), 1u);
    EXPECT_EQ(c->revision(), 1u);
    EXPECT_EQ(c->targetNode(), self);
    EXPECT_EQ(c->multicastRecipientLimit(), 32u);
    EXPECT_FALSE(c->passiveBridging());
    EXPECT_TRUE(c->isPublic());
    EXPECT_TRUE(c->broadcastEnabled());
    EXPECT_EQ(c->shortName(), "KV_TEST_NETWORK");
    EXPECT_TRUE(c->allowsEtherType(0x800));
    EXPECT_TRUE(c->allowsEtherType(0x1234));
    // Type 0 is refused even in this configuration, which accepts an arbitrary type such as
    // 0x1234.
    EXPECT_FALSE(c->allowsEtherType(0));
    EXPECT_TRUE(c->routes().empty());
    EXPECT_TRUE(c->gateways().empty());
    EXPECT_TRUE(c->designatedBridges().empty());
    EXPECT_TRUE(c->relays().empty());
    EXPECT_TRUE(c->membershipCertificate().empty());
    ASSERT_EQ(c->assignedAddresses().size(), 2u);
    // The IPv4 address is 10 followed by the low three bytes of the node address: c2 e2 1c gives
    // 194.226.28. In the IPv6 address, the first 11 bytes make up the /88 prefix and the last five
    // are the whole node address, 80 56 c2 e2 1c.
    EXPECT_EQ(c->assignedAddresses()[0].toString(), "10.194.226.28/8");
    EXPECT_EQ(c->assignedAddresses()[1].toString(), "fdff:ffff:ffff:ffff:ff99:9380:56c2:e21c/88");

    struct Row {
        uint64_t address;
        const char* v4;
    };
    // A last octet of 0 is raised to 1 and one of 255 is lowered to 254, so that no host gets the
    // network or broadcast form. Neighbouring nodes can therefore share an IPv4 address, as those
    // ending in 00 and 01 do here.
    const Row rows[] = {{0x0000010200ULL, "10.1.2.1/8"}, {0x00000102ffULL, "10.1.2.254/8"},
                        {0x0000010201ULL, "10.1.2.1/8"}, {0x00000102feULL, "10.1.2.254/8"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.v4);
        EXPECT_EQ(NetworkConfig::makeTestNetworkConfig(Address(r.address))->assignedAddresses()[0].toString(), r.v4);
    }
    // The result depends on the node address alone, so two calls for the same node must compare
    // equal.
    EXPECT_TRUE(*c == *NetworkConfig::makeTestNetworkConfig(self));
    EXPECT_FALSE(*c == *NetworkConfig::makeTestNetworkConfig(Address(0x0000010200ULL)));
}
