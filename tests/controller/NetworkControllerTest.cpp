// Who gets a configuration, which addresses members get and keep, and the
// checks that make a change all or nothing.
#include <algorithm>
#include <cstdio>
#include <set>

#include "controller/AddressPool.hpp"
#include "controller/ControllerStore.hpp"
#include "controller/MemberConfig.hpp"
#include "wire/MemberRevocations.hpp"
#include "tests/controller/ControllerFixture.hpp"
#include "engine/NetworkOpcodes.hpp"

namespace kv {
namespace controllertest {
namespace {

using NetworkControllerTest = ControllerTest;

std::string v4Of(const RefPtr<NetworkConfig>& c) {
    for (const InetAddress& a : c->assignedAddresses())
        if (a.isV4()) return a.toString();
    return "";
}

TEST_F(NetworkControllerTest, AnswersByNetworkAndStanding) {
    const NetworkInfo n = privateNetwork();
    NetworkSettings open;
    open.isPrivate = false;
    const NetworkInfo pub = ctl().createNetwork(open);
    authorize(n.nwid, 1);
    const uint64_t foreign = (addressOf(4) << 24) | (n.nwid & 0xffffff);
    struct Row {
        const char* label;
        unsigned member;
        uint64_t nwid;
        int expected;
    } rows[] = {
        {"authorised member", 1, n.nwid, LOCAL_CONTROLLER_OK},
        {"unknown member of a private network", 2, n.nwid, LOCAL_CONTROLLER_ACCESS_DENIED},
        {"anyone on a public network", 2, pub.nwid, LOCAL_CONTROLLER_OK},
        {"unknown number under this controller", 1, n.nwid ^ 1, LOCAL_CONTROLLER_NOT_FOUND},
        {"same number under another controller", 1, foreign, LOCAL_CONTROLLER_NOT_FOUND},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Dictionary out;
        EXPECT_EQ(r.expected, ask(r.member, r.nwid, out));
        EXPECT_EQ(r.expected == LOCAL_CONTROLLER_OK, !out.empty());
    }
}

// After an address collision the home gets a new identity but keeps the
// database: networks named by the old address are no longer this node's.
TEST_F(NetworkControllerTest, DatabaseOfAnotherIdentityServesNothing) {
    const NetworkInfo n = privateNetwork();
    authorize(n.nwid, 1);
    ctl_.reset(new NetworkController(identity(2), dbPath(), [this] { return now_.load(); }));
    Dictionary out;
    EXPECT_EQ(LOCAL_CONTROLLER_NOT_FOUND,
              ctl_->answerConfigRequest(InetAddress(), identity(2), publicOf(1), n.nwid, Dictionary(), out));
    try {
        ctl_->network(n.nwid);
        FAIL() << "another controller's network was shown";
    } catch (const ControllerError& e) {
        EXPECT_EQ(404u, e.status());
    }
}

// A refused request is recorded with where it came from, so the user sees
// who asked; authorising then lets the same member in.
TEST_F(NetworkControllerTest, RefusedRequestIsRecordedAndAuthorisingLetsTheMemberIn) {
    const NetworkInfo n = privateNetwork();
    Dictionary out;
    const InetAddress from = InetAddress::fromString("192.0.2.9/9993");
    ASSERT_EQ(LOCAL_CONTROLLER_ACCESS_DENIED, ask(2, n.nwid, out, from));
    MemberInfo m = ctl().member(n.nwid, addressOf(2));
    EXPECT_FALSE(m.authorized);
    EXPECT_EQ(T0, m.firstSeen);
    EXPECT_EQ("192.0.2.9/9993", m.lastPhysical);
    EXPECT_TRUE(m.ips.empty()) << "no address for a member that may not join";

    now_ += 5000;
    authorize(n.nwid, 2);
    const RefPtr<NetworkConfig> c = configFor(2, n.nwid);
    ASSERT_TRUE(c);
    EXPECT_EQ("10.9.0.1/24", v4Of(c));
    m = ctl().member(n.nwid, addressOf(2));
    EXPECT_EQ(T0, m.firstSeen);
    authorize(n.nwid, 2, false);
    EXPECT_EQ(LOCAL_CONTROLLER_ACCESS_DENIED, ask(2, n.nwid, out));
}

TEST_F(NetworkControllerTest, UnauthorisedAskersAreRecordedOnlyUpToTheBound) {
    const NetworkInfo n = privateNetwork();
    {
        // Fill the table directly; asking through the controller once per
        // identity would need thousands of identities.
        ControllerStore store(dbPath());
        SqlDatabase::Transaction t(store.database());
        for (uint64_t i = 0; i < CONTROLLER_MAX_UNAUTHORIZED_MEMBERS; ++i) {
            MemberInfo m;
            m.nwid = n.nwid;
            m.address = 0x0100000000ULL + i;
            m.firstSeen = m.lastSeen = T0;
            store.saveMember(m);
        }
        t.commit();
    }
    open();  // the controller reads its file once, at start
    Dictionary out;
    EXPECT_EQ(LOCAL_CONTROLLER_ACCESS_DENIED, ask(3, n.nwid, out));
    EXPECT_THROW(ctl().member(n.nwid, addressOf(3)), ControllerError) << "recorded past the bound";
    authorize(n.nwid, 1);  // the user can still let members in
    EXPECT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, out));
}

// Addresses go out lowest first, never twice, stay with their member
// across a restart and after a member leaves the pool gap is reused.
TEST_F(NetworkControllerTest, AllocatesLowestFreeAddressOnceAndKeepsItAcrossRestart) {
    const NetworkInfo n = privateNetwork({"10.9.0.10-10.9.0.13/24"});
    MemberChange explicitIp;
    explicitIp.hasIps = explicitIp.allowNew = true;
    explicitIp.ips = {InetAddress::fromString("10.9.0.11/24")};
    ctl().changeMember(n.nwid, addressOf(4), explicitIp);  // taken by hand, not authorised
    std::set<std::string> seen;
    const char* expected[] = {"10.9.0.10/24", "10.9.0.12/24", "10.9.0.13/24"};
    for (unsigned m = 1; m <= 3; ++m) {
        authorize(n.nwid, m);
        const std::string got = v4Of(configFor(m, n.nwid));
        EXPECT_EQ(expected[m - 1], got);
        EXPECT_TRUE(seen.insert(got).second) << "handed out twice: " << got;
    }
    open();  // a restart on the same file
    for (unsigned m = 1; m <= 3; ++m) EXPECT_EQ(expected[m - 1], v4Of(configFor(m, n.nwid)));

    ctl().deleteMember(n.nwid, addressOf(1));
    authorize(n.nwid, 1);
    EXPECT_EQ("10.9.0.10/24", v4Of(configFor(1, n.nwid)));
}

TEST_F(NetworkControllerTest, ExhaustedPoolAndTakenAddressAreRefusedWithoutChange) {
    const NetworkInfo n = privateNetwork({"10.9.0.5/32"});
    authorize(n.nwid, 1);
    const uint64_t revision = ctl().network(n.nwid).revision;
    try {
        authorize(n.nwid, 2);
        FAIL() << "a second member got an address from a one-address pool";
    } catch (const ControllerError& e) {
        EXPECT_EQ(409u, e.status());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("no free address")) << e.what();
    }
    EXPECT_THROW(ctl().member(n.nwid, addressOf(2)), ControllerError) << "the refused change left a record";

    MemberChange take;
    take.hasIps = take.allowNew = true;
    take.ips = {InetAddress::fromString("10.9.0.5/24")};
    try {
        ctl().changeMember(n.nwid, addressOf(3), take);
        FAIL() << "an address held by another member was assigned";
    } catch (const ControllerError& e) {
        EXPECT_EQ(409u, e.status());
    }
    EXPECT_EQ(revision, ctl().network(n.nwid).revision);
    // With an address given by hand the member needs no pool.
    take.ips = {InetAddress::fromString("10.9.0.6/24")};
    take.hasAuthorized = take.authorized = true;
    EXPECT_EQ(1u, ctl().changeMember(n.nwid, addressOf(2), take).ips.size());
}

// Every change that members see is offered to the members it affects, and
// to nobody twice.
TEST_F(NetworkControllerTest, ChangesQueueRefreshesForTheMembersTheyAffect) {
    const NetworkInfo n = privateNetwork();
    authorize(n.nwid, 1);
    authorize(n.nwid, 2);
    ctl().takeRefreshes();
    using Pair = std::pair<uint64_t, uint64_t>;
    const std::vector<Pair> both = {{addressOf(1), n.nwid}, {addressOf(2), n.nwid}};
    auto sorted = [](std::vector<Pair> v) {
        std::sort(v.begin(), v.end());
        return v;
    };

    MemberChange ip;
    ip.hasIps = true;
    ip.ips = {InetAddress::fromString("10.9.0.77/24")};
    ctl().changeMember(n.nwid, addressOf(2), ip);
    EXPECT_EQ((std::vector<Pair>{{addressOf(2), n.nwid}}), ctl().takeRefreshes()) << "an address is one member's";

    authorize(n.nwid, 3);
    EXPECT_EQ((std::vector<Pair>{{addressOf(3), n.nwid}}), ctl().takeRefreshes())
        << "an authorisation changes no other member's configuration";
    ctl().deleteMember(n.nwid, addressOf(3));
    EXPECT_EQ(sorted({{addressOf(1), n.nwid}, {addressOf(2), n.nwid}, {addressOf(3), n.nwid}}), ctl().takeRefreshes())
        << "the deleted member learns it is out, the others that it is revoked";

    authorize(n.nwid, 2, false);
    EXPECT_EQ(sorted(both), ctl().takeRefreshes()) << "a revocation concerns everyone";

    NetworkSettings s = ctl().network(n.nwid).settings;
    s.name = "renamed";
    ctl().updateNetwork(n.nwid, s);
    ctl().updateNetwork(n.nwid, s);
    EXPECT_EQ(sorted(both), ctl().takeRefreshes());
    EXPECT_TRUE(ctl().takeRefreshes().empty());
}

// Bridges are listed in every member's configuration, so enough of them
// would make it too long for one reply: the change that would do so is
// refused, and the stored state stays as it was.
TEST_F(NetworkControllerTest, RefusesAChangeThatMakesAConfigurationTooLargeToSend) {
    const NetworkInfo n = privateNetwork();
    authorize(n.nwid, 1);
    const RefPtr<NetworkConfig> before = configFor(1, n.nwid);
    Dictionary probe;
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, probe));
    // Each bridge adds its 10 digits and a comma; a few fewer than would
    // fit leaves room for the ones added through the controller below. The
    // room kept for revocations is not for bridges.
    const size_t room = CONFIG_REPLY_MAX_TEXT_LENGTH - CONTROLLER_REVOCATION_TEXT_BUDGET - probe.toString().size();
    const unsigned fitting = unsigned(room / 11) - 4;
    ctl_.reset();
    {
        ControllerStore store(dbPath());
        SqlDatabase::Transaction t(store.database());
        for (unsigned i = 0; i < fitting; ++i) {
            MemberInfo m;
            m.nwid = n.nwid;
            m.address = 0x0200000000ULL + i;
            m.authorized = m.activeBridge = true;
            store.saveMember(m);
        }
        t.commit();
    }
    open();
    Dictionary out;
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, out));
    EXPECT_LE(out.toString().size(), CONFIG_REPLY_MAX_TEXT_LENGTH);

    MemberChange more;
    more.hasAuthorized = more.authorized = true;
    more.hasActiveBridge = more.activeBridge = more.allowNew = true;
    const uint64_t revision = ctl().network(n.nwid).revision;
    unsigned added = 0;
    try {
        for (; added < 8; ++added) ctl().changeMember(n.nwid, 0x0300000000ULL + added, more);
        FAIL() << "bridges past the reply's size were accepted";
    } catch (const ControllerError& e) {
        EXPECT_EQ(409u, e.status());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("too large to send")) << e.what();
    }
    EXPECT_GE(added, 1u) << "the last bridge that fits was refused";
    EXPECT_THROW(ctl().member(n.nwid, 0x0300000000ULL + added), ControllerError);
    EXPECT_EQ(revision + added, ctl().network(n.nwid).revision);
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, out));
    EXPECT_LE(out.toString().size(), CONFIG_REPLY_MAX_TEXT_LENGTH);
    ASSERT_TRUE(NetworkConfig::fromDictionary(out));
}

// The size check follows the member with the longest address list, not
// only the member being changed: once one member holds many long
// addresses, a bridge that would make that member's configuration too long
// is refused and the message names it, though every other configuration
// would still fit.
TEST_F(NetworkControllerTest, SizeCheckFollowsTheMemberWithTheMostAddressText) {
    NetworkSettings s;
    s.name = std::string(255, 'n');
    s.v6PerMember = true;
    const NetworkInfo n = ctl().createNetwork(s);
    MemberChange wide;
    wide.hasAuthorized = wide.authorized = wide.allowNew = wide.hasIps = true;
    for (unsigned i = 0; i < 15; ++i) {
        char t[64];
        std::snprintf(t, sizeof(t), "fd12:3456:789a:bcde:f012:3456:789a:%x/64", 0xb000 + i);
        wide.ips.push_back(AddressText::parseAssigned(t));
    }
    ctl().changeMember(n.nwid, addressOf(1), wide);
    authorize(n.nwid, 2);
    Dictionary small, large;
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(2, n.nwid, small));
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, large));
    const size_t extra = large.toString().size() - small.toString().size();
    ASSERT_GT(extra, 400u);

    MemberChange bridge;
    bridge.hasAuthorized = bridge.authorized = bridge.hasActiveBridge = bridge.activeBridge = bridge.allowNew = true;
    std::string refusal;
    unsigned added = 0;
    for (; added < 600 && refusal.empty(); ++added) {
        try {
            ctl().changeMember(n.nwid, 0x0400000000ULL + added, bridge);
        } catch (const ControllerError& e) {
            EXPECT_EQ(409u, e.status());
            refusal = e.what();
        }
    }
    ASSERT_FALSE(refusal.empty()) << "bridges past every configuration's size were accepted";
    char name[16];
    std::snprintf(name, sizeof(name), "%.10llx", static_cast<unsigned long long>(addressOf(1)));
    EXPECT_NE(std::string::npos, refusal.find(std::string("member ") + name)) << refusal;
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, large));
    EXPECT_LE(large.toString().size() + CONTROLLER_REVOCATION_TEXT_BUDGET, CONFIG_REPLY_MAX_TEXT_LENGTH);
    // The member with the most text leaves: the room is the others' again.
    ctl().deleteMember(n.nwid, addressOf(1));
    EXPECT_NO_THROW(ctl().changeMember(n.nwid, 0x0500000000ULL, bridge));
}

// A revocation reaches the other members as a list signed by the
// controller, naming the member and the time below which its certificates
// no longer count; the list is dropped once the revocation is old enough
// that no current certificate agrees with the revoked one anyway.
TEST_F(NetworkControllerTest, RevocationIsSignedIntoTheOthersConfigurationForItsTimeOnly) {
    const NetworkInfo n = privateNetwork();
    authorize(n.nwid, 1);
    authorize(n.nwid, 2);
    authorize(n.nwid, 3);
    EXPECT_TRUE(configFor(1, n.nwid)->revocations().empty()) << "a list before anything was revoked";
    now_ += 1000;
    const uint64_t revokedAt = now_;
    authorize(n.nwid, 2, false);
    now_ += 10;
    ctl().deleteMember(n.nwid, addressOf(3));
    now_ += 10;
    const RefPtr<NetworkConfig> c = configFor(1, n.nwid);
    ASSERT_TRUE(c);
    const MemberRevocations& r = c->revocations();
    EXPECT_TRUE(r.verify(Identity(identity(0).toString(false))));
    EXPECT_EQ(revokedAt + 1, r.thresholdFor(addressOf(2)));
    EXPECT_EQ(revokedAt + 11, r.thresholdFor(addressOf(3))) << "deleting an authorised member revokes it too";
    EXPECT_EQ(0u, r.thresholdFor(addressOf(1)));
    open();  // a restart keeps handing them out
    EXPECT_EQ(revokedAt + 1, configFor(1, n.nwid)->revocations().thresholdFor(addressOf(2))) << "lost in a restart";
    EXPECT_EQ(revokedAt + 11, configFor(1, n.nwid)->revocations().thresholdFor(addressOf(3)));

    now_ = revokedAt + CONTROLLER_REVOCATION_KEEP_MS;
    EXPECT_EQ(revokedAt + 1, configFor(1, n.nwid)->revocations().thresholdFor(addressOf(2)));
    now_ = revokedAt + CONTROLLER_REVOCATION_KEEP_MS + 5;
    const RefPtr<NetworkConfig> later = configFor(1, n.nwid);
    EXPECT_EQ(0u, later->revocations().thresholdFor(addressOf(2))) << "kept past its time";
    EXPECT_EQ(revokedAt + 11, later->revocations().thresholdFor(addressOf(3))) << "dropped before its time";
    EXPECT_TRUE(later->revocations().verify(Identity(identity(0).toString(false)))) << "not signed again";
    open();
    EXPECT_EQ(0u, configFor(1, n.nwid)->revocations().thresholdFor(addressOf(2))) << "an old one came back";
    EXPECT_EQ(revokedAt + 11, configFor(1, n.nwid)->revocations().thresholdFor(addressOf(3)));
}

TEST_F(NetworkControllerTest, SettingsOutOfRangeAreRefusedBeforeAnythingIsStored) {
    struct Row {
        const char* label;
        void (*mutate)(NetworkSettings&);
    } rows[] = {
        {"name of 256 characters", [](NetworkSettings& s) { s.name.assign(256, 'x'); }},
        {"EtherType 0", [](NetworkSettings& s) { s.etherTypes = {0}; }},
        {"EtherType above 16 bits", [](NetworkSettings& s) { s.etherTypes = {0x10000}; }},
        {"pool with host bits", [](NetworkSettings& s) { s.ipPools = {"10.0.0.1/24"}; }},
        {"pool ending before it starts", [](NetworkSettings& s) { s.ipPools = {"10.0.0.9-10.0.0.1/24"}; }},
        {"pool with 33 bits", [](NetworkSettings& s) { s.ipPools = {"10.0.0.0/33"}; }},
        {"route with host bits", [](NetworkSettings& s) { s.routes = {"10.0.0.1/24"}; }},
        {"route of a host", [](NetworkSettings& s) { s.routes = {"10.0.0.1/32"}; }},
        {"seventeen routes", [](NetworkSettings& s) { s.routes.assign(17, "10.0.0.0/8"); }},
        {"relay with a short address", [](NetworkSettings& s) { s.relays = {"abc;"}; }},
        {"reserved relay", [](NetworkSettings& s) { s.relays = {"ff00000001;"}; }},
        {"multicast limit 0", [](NetworkSettings& s) { s.multicastLimit = 0; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        NetworkSettings s;
        r.mutate(s);
        try {
            ctl().createNetwork(s);
            ADD_FAILURE() << "accepted";
        } catch (const ControllerError& e) {
            EXPECT_EQ(400u, e.status());
        }
        EXPECT_TRUE(ctl().listNetworks().empty());
    }
}

}  // namespace
}  // namespace controllertest
}  // namespace kv
