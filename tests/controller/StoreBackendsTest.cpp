// The same store cases on both back ends, SQLite and PostgreSQL (a
// throw-away server; the PostgreSQL rows are skipped, saying why, where it
// is not installed): what the controller commits comes back after a
// restart, and each write changes only what it owns.
#include <stdlib.h>

#include <functional>

#include "controller/ControllerStore.hpp"
#include "tests/controller/ControllerFixture.hpp"
#include "tests/controller/PostgresCluster.hpp"
#include "wire/MemberRevocations.hpp"

namespace kv {
namespace controllertest {
namespace {

// Runs each case once per parameter string, which decides whether location_ names a SQLite file in
// a fresh temporary directory or a fresh PostgreSQL database. SetUp fixes the location and then
// opens a controller on it. The first case works through the controller, destroys and reopens it,
// and compares what it reads back. The second closes the controller and drives a ControllerStore
// on the same location directly, through a table of writes that build on one another.
class StoreBackendsTest : public ControllerTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array rather than a
        // pointer to a literal.
        char pattern[] = "/tmp/kv-controller-test-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir_ = pattern;
        // GetParam() is a const char*, so without the std::string the == would compare pointers,
        // not text.
        if (std::string(GetParam()) == "postgresql") {
            std::string why;
            PostgresCluster* cluster = PostgresCluster::get(why);
            if (!cluster) GTEST_SKIP() << "PostgreSQL back end not tested: " << why;
            location_ = cluster->freshDatabase();
        } else {
            location_ = dbPath();
        }
        reopen();
    }
    void reopen() {
        // The old controller must be gone first: with the second reset alone, the new one would be
        // constructed while the old one still had the same database open.
        ctl_.reset();
        ctl_.reset(new NetworkController(identity(0), location_, [this] { return now_.load(); }));
    }
    // Kept for the whole test, so that a reopened controller or a bare store reaches the same
    // data.
    std::string location_;
};

TEST_P(StoreBackendsTest, WhatIsCommittedComesBackAfterARestart) {
    const NetworkInfo n = privateNetwork();
    authorize(n.nwid, 1);
    authorize(n.nwid, 2);
    MemberChange bridge;
    bridge.hasActiveBridge = bridge.activeBridge = true;
    ctl().changeMember(n.nwid, addressOf(2), bridge);
    Dictionary out;
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, out, InetAddress::fromString("192.0.2.1/9993")));
    // Moves the clock between member 1's request and member 2's deauthorization, so the revocation
    // gets a time of its own: T0 + 1000, hence the threshold of T0 + 1001 expected after the
    // restart.
    now_ += 1000;
    authorize(n.nwid, 2, false);
    NetworkSettings s = ctl().network(n.nwid).settings;
    s.name = "caf\xc3\xa9";
    s.etherTypes = {0x0800};
    ctl().updateNetwork(n.nwid, s);
    const NetworkInfo before = ctl().network(n.nwid);
    ctl().createNetwork(NetworkSettings());  // a second network, deleted below
    // Two networks exist here and no listing order is assumed: if the last one is n, the new one
    // is the first.
    const uint64_t gone = ctl().listNetworks().back().nwid == n.nwid ? ctl().listNetworks().front().nwid
                                                                     : ctl().listNetworks().back().nwid;
    ctl().deleteNetwork(gone);

    reopen();
    ASSERT_EQ(1u, ctl().listNetworks().size()) << "a deleted network came back";
    const NetworkInfo after = ctl().network(n.nwid);
    EXPECT_EQ(before.revision, after.revision);
    EXPECT_EQ("caf\xc3\xa9", after.settings.name);
    EXPECT_EQ(std::vector<unsigned>{0x0800}, after.settings.etherTypes);
    EXPECT_EQ(2u, after.memberCount);
    EXPECT_EQ(1u, after.authorizedCount);
    const MemberInfo m1 = ctl().member(n.nwid, addressOf(1));
    EXPECT_TRUE(m1.authorized);
    ASSERT_EQ(1u, m1.ips.size());
    EXPECT_EQ("10.9.0.1/24", m1.ips[0].toString());
    EXPECT_EQ("192.0.2.1/9993", m1.lastPhysical);
    EXPECT_EQ(T0, m1.firstSeen);
    const MemberInfo m2 = ctl().member(n.nwid, addressOf(2));
    EXPECT_FALSE(m2.authorized);
    // Deauthorizing member 2 came after the bridge change and must not have cleared it.
    EXPECT_TRUE(m2.activeBridge);
    const RefPtr<NetworkConfig> c = configFor(1, n.nwid);
    ASSERT_TRUE(c);
    EXPECT_EQ(T0 + 1001, c->revocations().thresholdFor(addressOf(2))) << "the revocation did not outlive the restart";
}

// Each write changes only its own fields, and unsigned 64-bit values keep
// every bit.
TEST_P(StoreBackendsTest, WritesChangeOnlyWhatTheyOwn) {
    ctl_.reset();
    ControllerStore store(location_);
    ASSERT_EQ(std::string(GetParam()) == "postgresql", store.database().isPostgres());
    EXPECT_EQ(ControllerStore::SCHEMA_VERSION, store.schemaVersion());
    NetworkInfo n;
    // These values have the top bit set, so they exceed the signed 64-bit range; all ones, for
    // instance, has the same bits as -1.
    n.nwid = 0xfedcba9876543210ULL;
    n.revision = ~uint64_t(0);
    n.created = 0x8000000000000001ULL;
    MemberInfo m;
    m.nwid = n.nwid;
    m.address = 0xffeeddccbbULL;
    m.firstSeen = 5;
    m.lastSeen = 6;
    m.lastPhysical = "192.0.2.5/9993";
    {
        SqlDatabase::Transaction t(store.database());
        store.insertNetwork(n);
        store.saveMember(m);
        store.setMemberIps(n.nwid, m.address, {InetAddress::fromString("10.1.0.5/16")});
        t.commit();
    }
    // The rows run in order on one store, so a later row sees what earlier ones left behind.
    struct Row {
        const char* label;
        std::function<void()> write;
        std::function<void(const MemberInfo&)> check;
    } rows[] = {
        {"standing keeps the seen fields",
         [&] {
             MemberInfo s = m;
             s.authorized = true;
             // A decoy: saveStanding has to ignore it, leaving the 6 stored at the start.
             s.lastSeen = 99;
             store.saveStanding(s);
         },
         [](const MemberInfo& got) {
             EXPECT_TRUE(got.authorized);
             EXPECT_EQ(6u, got.lastSeen);
         }},
        {"seen keeps the standing",
         [&] {
             MemberInfo s = m;
             // The decoy here is the standing: true from the row before must survive, while 77 is
             // stored.
             s.authorized = false;
             s.lastSeen = 77;
             store.saveSeen(s);
         },
         [](const MemberInfo& got) {
             EXPECT_TRUE(got.authorized);
             EXPECT_EQ(77u, got.lastSeen);
         }},
        {"seen of a network that is gone writes nothing",
         [&] {
             MemberInfo s = m;
             // No network was inserted under this number, and both calls must return without
             // throwing.
             s.nwid = n.nwid + 1;
             store.saveSeen(s);
             store.setMemberIps(s.nwid, s.address, {InetAddress::fromString("10.1.0.6/16")});
         },
         [&](const MemberInfo&) { EXPECT_EQ(1u, store.listMembers(n.nwid).size()); }},
        {"an address another member holds is left out when asked",
         [&] {
             MemberInfo other = m;
             other.address = 0x0102030405ULL;
             store.saveMember(other);
             store.setMemberIps(n.nwid, other.address, {InetAddress::fromString("10.1.0.5/24")}, true);
         },
         [&](const MemberInfo& got) {
             ASSERT_EQ(1u, got.ips.size());
             EXPECT_EQ("10.1.0.5/16", got.ips[0].toString());
             // front() is the new member only because the list puts its lower address,
             // 0x0102030405, before 0xffeeddccbb.
             EXPECT_TRUE(store.listMembers(n.nwid).front().ips.empty());
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        {
            SqlDatabase::Transaction t(store.database());
            r.write();
            t.commit();
        }
        MemberInfo got;
        for (const MemberInfo& each : store.listMembers(n.nwid))
            if (each.address == m.address) got = each;
        // Catches a member missing from the list, since got is then never assigned.
        EXPECT_EQ(m.address, got.address);
        r.check(got);
    }
    // Without leaving it out, the clash fails the transaction.
    EXPECT_THROW(
        {
            SqlDatabase::Transaction t(store.database());
            store.setMemberIps(n.nwid, 0x0102030405ULL, {InetAddress::fromString("10.1.0.5/24")});
            t.commit();
        },
        DatabaseError);
    NetworkInfo back;
    ASSERT_TRUE(store.loadNetwork(n.nwid, back));
    EXPECT_EQ(n.revision, back.revision);
    EXPECT_EQ(n.created, back.created);
    {
        SqlDatabase::Transaction t(store.database());
        // Gives the delete a revocation to remove; otherwise the last check would pass on a table
        // that was empty anyway.
        store.saveRevocation(n.nwid, m.address, ~uint64_t(0) - 1, 1234);
        store.deleteNetwork(n.nwid);
        t.commit();
    }
    EXPECT_TRUE(store.listMembers(n.nwid).empty()) << "members outlived their network";
    EXPECT_TRUE(store.listRevocations(n.nwid, 0).empty()) << "revocations outlived their network";
}

// The same string picks the back end in SetUp and becomes the test's name suffix, so it must stay
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, StoreBackendsTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
}  // namespace controllertest
}  // namespace kv
