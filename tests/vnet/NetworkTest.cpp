/*
 * Checks how a Network behaves from joining to leaving: taking, storing and refusing
 * configurations, reporting to the virtual port, announcing multicast groups, admitting peers and
 * remembering bridges. The tests run a real engine over a fake host whose recorded store, port
 * calls and sent packets are the evidence, and forget() clears earlier traffic so that counts
 * cover one step. Identity 0 is this node, identity 1 controls most of the networks used, and
 * identity 2 plays an ordinary member. Time stands at T0 until setNow moves it, so ages and
 * deadlines can be compared exactly.
 */
#include "vnet/Network.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "VnetFixture.hpp"
#include "core/CertificateOfMembership.hpp"
#include "engine/LocalController.hpp"
#include "engine/PeerDirectory.hpp"
#include "wire/MemberRevocations.hpp"
#include "wire/NetworkConfig.hpp"
#include "engine/InboundPacket.hpp"
#include "engine/NetworkOpcodes.hpp"

using namespace kv;
using kvtest::testIdentity;
using kvtest::FakeController;
using kvtest::VnetFixture;

namespace {

// The id is printed as sixteen zero-padded lower-case hex digits, so 0x1 gives
// networks.d/0000000000000001.conf. The tests must spell the key exactly as the engine does, or
// they would look at an object nobody writes.
std::string confName(uint64_t nwid) {
    char b[64];
    std::snprintf(b, sizeof(b), "networks.d/%.16llx.conf", (unsigned long long)nwid);
    return b;
}

// Adds joining, configuring and packet reading to the shared fixture. The helpers check with
// EXPECT, so a failure inside one is reported but the test runs on with whatever was returned.
class NetworkTest : public VnetFixture {
protected:
    // Returns a counted reference, which matters in tests that leave: a network's cleanup waits
    // until the last such reference is gone.
    RefPtr<Network> join(uint64_t nwid) {
        EXPECT_EQ(engine().joinNetwork(nwid), ResultCode::OK);
        return engine().network(nwid);
    }
    // Installs a configuration from controller identity 1's network.
    RefPtr<Network> joinConfigured(const std::map<std::string, std::string>& extra) {
        // The id is the same on each call, so a test that wants a fresh network has to leave this
        // one and drop its reference first.
        const RefPtr<Network> n = join(networkOf(1));
        // installConfiguration answers 2 when a new configuration takes effect, 1 when it matches
        // the current one apart from its revision, and 0 when it is refused.
        EXPECT_EQ(n->installConfiguration(configFor(n->id(), self(), extra), true), 2);
        return n;
    }
    // The pointers aim into host_.ports, so read them before the next port call or forget()
    // changes that list.
    std::vector<const kvtest::FakeHost::PortCall*> portCalls(uint64_t nwid) const {
        std::vector<const kvtest::FakeHost::PortCall*> v;
        for (const auto& c : host_.ports)
            if (c.nwid == nwid) v.push_back(&c);
        return v;
    }
    // Entries of OP_MULTICAST_SUBSCRIBE packets, one vector per packet.
    static std::vector<std::vector<MulticastGroup>> subscriptions(const std::vector<Packet>& packets,
                                                                  uint64_t nwid) {
        // An entry takes 18 bytes: the network id (8), the group's MAC (6) and its additional
        // distinguishing value (4). A payload of 36 bytes therefore gives two groups, found at
        // offsets 0 and 18.
        std::vector<std::vector<MulticastGroup>> out;
        for (const Packet& p : packets) {
            EXPECT_EQ((p.size() - PACKET_IDX_PAYLOAD) % 18, 0u);
            std::vector<MulticastGroup> groups;
            for (unsigned pos = PACKET_IDX_PAYLOAD; pos + 18 <= p.size(); pos += 18) {
                EXPECT_EQ(p.at<uint64_t>(pos), nwid);
                groups.emplace_back(MacAddress::fromBytes(p.field(pos + 8, 6)), p.at<uint32_t>(pos + 14));
            }
            out.push_back(groups);
        }
        return out;
    }
    // This node's certificate on networkOf(1), signed by the controller.
    static CertificateOfMembership certFor(uint64_t nwid, uint64_t member, uint64_t timestamp = 1000) {
        // Each qualifier carries a value and the largest difference at which two certificates
        // still agree. Timestamps may lie 100 apart, so 1000 agrees with 1050 but not with 5000;
        // the network id must match exactly, and the unlimited difference on the member lets
        // certificates of different members agree.
        CertificateOfMembership com;
        com.putQualifier(0, timestamp, 100);
        com.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, nwid, 0);
        com.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, member, ~uint64_t(0));
        EXPECT_TRUE(com.sign(testIdentity(1)));
        return com;
    }
};


}  // namespace

// The join leaves a one-newline placeholder in the store, brings the port up without a
// configuration and sends the first request itself. The network reports itself private until a
// configuration says otherwise.
TEST_F(NetworkTest, JoinWithoutStoredConfigurationWritesPlaceholderAndRequestsAtOnce) {
    addPeer(1);
    forget();
    const uint64_t nwid = networkOf(1);
    const RefPtr<Network> n = join(nwid);

    EXPECT_EQ(host_.store[confName(nwid)], "\n");
    // The placeholder holds no configuration and is not marked secure, unlike the real one stored
    // in InstallsStoresAndReportsAConfiguration.
    EXPECT_FALSE(host_.storeSecure[confName(nwid)]);
    const auto calls = portCalls(nwid);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->op, PORT_UP);
    EXPECT_EQ(calls[0]->status, int32_t(NetworkStatus::REQUESTING_CONFIGURATION));
    EXPECT_EQ(calls[0]->type, int32_t(NetworkType::PRIVATE));
    EXPECT_FALSE(n->hasConfig());
    EXPECT_THROW(n->currentConfig(), std::runtime_error);

    // The join asked at once; a ping pass right after it does not ask again.
    EXPECT_EQ(packetsTo(1, OP_CONFIG_REQUEST).size(), 1u);
    uint64_t deadline = 0;
    // Ten milliseconds after the join the request still counts as recent. Nothing was forgotten in
    // between, so a total of one below means this pass added none.
    ASSERT_EQ(engine().runBackgroundTasks(T0 + 10, &deadline), ResultCode::OK);
    const auto requests = packetsTo(1, OP_CONFIG_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    const Packet& r = requests[0];
    EXPECT_EQ(r.destination(), testIdentity(1).address());
    EXPECT_EQ(r.source(), testIdentity(0).address());
    // The request holds the network id at 28, a two-byte length at 36, a metadata dictionary of
    // that length at 38, and an eight-byte revision last. With 20 bytes of metadata the revision
    // would sit at 58 and the packet would end at 66.
    EXPECT_EQ(r.at<uint64_t>(28), nwid);
    const unsigned mlen = r.at<uint16_t>(36);
    const Dictionary md(reinterpret_cast<const char*>(r.field(38, mlen)), mlen);
    EXPECT_EQ(md.get("majv"), "1");
    EXPECT_EQ(md.get("minv"), "1");
    EXPECT_EQ(md.get("revv"), "0");
    EXPECT_EQ(r.size(), 38 + mlen + 8);
    EXPECT_EQ(r.at<uint64_t>(38 + mlen), 0u) << "revision without configuration";
}

// Revisions are written in hex in the dictionary: "2a" must arrive in the request as the number
// 0x2a, which is 42.
TEST_F(NetworkTest, RequestCarriesTheCurrentRevision) {
    addPeer(1);
    const RefPtr<Network> n = joinConfigured({{"r", "2a"}});
    forget();
    n->fetchConfiguration();
    const auto requests = packetsTo(1, OP_CONFIG_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    const unsigned mlen = requests[0].at<uint16_t>(36);
    EXPECT_EQ(requests[0].at<uint64_t>(38 + mlen), 0x2au);
}

TEST_F(NetworkTest, InstallsStoresAndReportsAConfiguration) {
    const uint64_t nwid = networkOf(1);
    const RefPtr<Network> n = join(nwid);
    // Moving the clock after the join lets the update time checked below be told apart from the
    // time of joining.
    setNow(T0 + 500);
    const Dictionary d = configFor(nwid, self(), {{"p", "0"}, {"r", "7"}, {"v4s", "10.9.0.3/16"}});
    EXPECT_EQ(n->installConfiguration(d, true), 2);

    EXPECT_EQ(host_.store[confName(nwid)], d.toString());
    EXPECT_TRUE(host_.storeSecure[confName(nwid)]);
    EXPECT_EQ(n->lastConfigUpdate(), T0 + 500);
    const auto calls = portCalls(nwid);
    // One call comes from the join (PORT_UP) and one from the installation (PORT_CONFIG_UPDATE).
    // The port is not taken down to apply a configuration.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]->op, PORT_CONFIG_UPDATE);
    EXPECT_EQ(calls[1]->status, int32_t(NetworkStatus::OK));
    EXPECT_EQ(calls[1]->type, int32_t(NetworkType::PUBLIC));
    EXPECT_EQ(calls[1]->revision, 7u);

    // The query hands out a record that has to go back through freeQueryResult, so everything
    // needed from it is read before that call.
    NetworkRecord* r = engine().queryNetwork(nwid);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "testnet");
    EXPECT_EQ(r->mtu, 2800u);
    EXPECT_EQ(r->mac, n->mac().toInt());
    EXPECT_EQ(r->enabled, 1);
    EXPECT_EQ(r->broadcastEnabled, 1);
    EXPECT_EQ(r->bridge, 0);
    ASSERT_EQ(r->assignedAddressCount, 1u);
    EXPECT_EQ(InetAddress(r->assignedAddresses[0]).toString(), "10.9.0.3/16");
    NodeEngine::freeQueryResult(r);

    // Saved with save 0 (the stored copy): nothing is written.
    const Dictionary d2 = configFor(nwid, self(), {{"n", "other"}});
    // The answer is 2 here too: it tells that the configuration took effect, not that it was
    // written.
    EXPECT_EQ(n->installConfiguration(d2, false), 2);
    EXPECT_EQ(host_.store[confName(nwid)], d.toString());
}

TEST_F(NetworkTest, IdenticalConfigurationChangesNothingAndKeepsItsAge) {
    const uint64_t nwid = networkOf(1);
    const RefPtr<Network> n = join(nwid);
    const Dictionary d = configFor(nwid, self());
    ASSERT_EQ(n->installConfiguration(d, true), 2);
    const RefPtr<NetworkConfig> first = n->currentConfig();
    const size_t portsBefore = host_.ports.size();

    // A minute passes before the same settings arrive with another revision. The old configuration
    // object stays in place, the port is not called, and the update time remains T0 instead of
    // moving to T0 + 60000.
    setNow(T0 + 60000);
    Dictionary sameButRevision = d;
    sameButRevision["r"] = "5";
    EXPECT_EQ(n->installConfiguration(sameButRevision, true), 1);
    EXPECT_EQ(n->lastConfigUpdate(), T0);
    EXPECT_EQ(n->currentConfig(), first);
    EXPECT_EQ(host_.ports.size(), portsBefore);

    // Still due: the next ping pass asks again.
    addPeer(1);
    // Adding the peer may itself cause traffic, so it is dropped before the requests are counted.
    forget();
    uint64_t deadline;
    engine().runBackgroundTasks(T0 + 60000, &deadline);
    EXPECT_EQ(packetsTo(1, OP_CONFIG_REQUEST).size(), 1u);
}

// A refused configuration has to leave both the object in memory and the stored copy untouched. If
// the stored copy were overwritten, the next start would load the bad one.
TEST_F(NetworkTest, BadConfigurationsNeverReplaceAGoodOne) {
    const uint64_t nwid = networkOf(1);
    const RefPtr<Network> n = join(nwid);
    ASSERT_EQ(n->installConfiguration(configFor(nwid, self()), true), 2);
    const RefPtr<NetworkConfig> good = n->currentConfig();
    const std::string stored = host_.store[confName(nwid)];

    struct Row {
        const char* label;
        Dictionary dict;
    };
    // Removing the key is how this row gets a configuration without a usable network id.
    Dictionary noId = configFor(nwid, self());
    noId.erase("nwid");
    // The first two rows are well formed but meant for someone else: one names identity 2 as its
    // target, the other the next network id. The rest break a rule on content, such as a name of
    // 256 characters or a list of 17 addresses.
    const Row rows[] = {
        {"other target node", configFor(nwid, testIdentity(2).address().toInt(), {{"n", "x"}})},
        {"other network", configFor(nwid + 1, self(), {{"n", "x"}})},
        {"zero network id", noId},
        {"name too long", configFor(nwid, self(), {{"n", std::string(256, 'n')}})},
        {"too many addresses", configFor(nwid, self(), {{"v4s", "1.1.1.1/32,1.1.1.2/32,1.1.1.3/32,1.1.1.4/32,"
                                                                "1.1.1.5/32,1.1.1.6/32,1.1.1.7/32,1.1.1.8/32,"
                                                                "1.1.1.9/32,1.1.1.10/32,1.1.1.11/32,1.1.1.12/32,"
                                                                "1.1.1.13/32,1.1.1.14/32,1.1.1.15/32,1.1.1.16/32,"
                                                                "1.1.1.17/32"}})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(n->installConfiguration(r.dict, true), 0);
        EXPECT_EQ(n->currentConfig(), good);
        EXPECT_EQ(host_.store[confName(nwid)], stored);
    }
    // A ready-made NetworkConfig passed straight to setConfiguration, with no dictionary to parse,
    // is refused as well.
    EXPECT_FALSE(n->setConfiguration(NetworkConfig::makeTestNetworkConfig(testIdentity(0).address())));
    EXPECT_EQ(n->currentConfig(), good);
}

// Neither timestamp nor revision has to grow: after ts 9 and r 9, a configuration with ts 1 and r
// 1 still answers 2 and becomes current. The last one installed wins, so a controller can go back
// to earlier settings.
TEST_F(NetworkTest, OlderConfigurationStillReplacesANewerOne) {
    const uint64_t nwid = networkOf(1);
    const RefPtr<Network> n = join(nwid);
    ASSERT_EQ(n->installConfiguration(configFor(nwid, self(), {{"ts", "9"}, {"r", "9"}}), true), 2);
    EXPECT_EQ(n->installConfiguration(configFor(nwid, self(), {{"ts", "1"}, {"r", "1"}}), true), 2);
    EXPECT_EQ(n->currentConfig()->revision(), 1u);
}

TEST_F(NetworkTest, StoredConfigurationIsLoadedAndRefreshedAtOnce) {
    const uint64_t nwid = networkOf(1);
    // The stored copy must exist before the join, since that is when it is loaded.
    host_.store[confName(nwid)] = configFor(nwid, self(), {{"r", "3"}}).toString();
    const RefPtr<Network> n = join(nwid);
    ASSERT_TRUE(n->hasConfig());
    EXPECT_EQ(n->currentConfig()->revision(), 3u);
    EXPECT_EQ(n->lastConfigUpdate(), 0u) << "a loaded configuration is requested again at once";
    const auto calls = portCalls(nwid);
    // A single PORT_UP that already carries status OK shows that the stored configuration is
    // loaded before the port comes up. In the other order the port would come up unconfigured and
    // need an update afterwards.
    ASSERT_EQ(calls.size(), 1u) << "PORT_UP exactly once";
    EXPECT_EQ(calls[0]->op, PORT_UP);
    EXPECT_EQ(calls[0]->status, int32_t(NetworkStatus::OK));
}

// Stored text that cannot be used does not make the join fail: the network simply starts without a
// configuration. The garbage and the other node's configuration stay in the store as they were.
TEST_F(NetworkTest, UnusableStoredConfigurationLeavesTheNetworkUnconfigured) {
    struct Row {
        const char* label;
        std::string stored;
        std::string after;  // what the store holds once joined
    };
    const uint64_t nwid = networkOf(1);
    const std::string foreign = configFor(nwid, testIdentity(2).address().toInt()).toString();
    const Row rows[] = {
        {"placeholder", "\n", "\n"},
        {"garbage", "\x01\x02 no dictionary", "\x01\x02 no dictionary"},
        {"for another node", foreign, foreign},
        {"empty object", "", "\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        host_.store[confName(nwid)] = r.stored;
        // Ending the previous row destroyed its port, and that call would otherwise be counted
        // with this row's PORT_UP.
        forget();
        const RefPtr<Network> n = join(nwid);
        EXPECT_FALSE(n->hasConfig());
        EXPECT_EQ(host_.store[confName(nwid)], r.after);
        const auto calls = portCalls(nwid);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]->op, PORT_UP);
        EXPECT_EQ(calls[0]->status, int32_t(NetworkStatus::REQUESTING_CONFIGURATION));
        // Leaving marks the network destroyed, and the cleanup runs when n goes out of scope at
        // the end of the row. Without this the next join would find the same network already
        // present and would not read the newly stored text.
        engine().leaveNetwork(nwid);
    }
}

// Creating the network removes its .mcerts object, so certificates saved under that name do not
// outlive a new join.
TEST_F(NetworkTest, CreationDeletesTheCertificateStore) {
    const uint64_t nwid = networkOf(1);
    char name[64];
    std::snprintf(name, sizeof(name), "networks.d/%.16llx.mcerts", (unsigned long long)nwid);
    host_.store[name] = "old";
    join(nwid);
    EXPECT_EQ(host_.store.count(name), 0u);
}

TEST_F(NetworkTest, LeaveDestroysThePortAndItsConfigurationShutdownKeepsThem) {
    // Two networks of the same controller, differing in their number, so that leaving one can be
    // compared with shutting the engine down while the other is still joined.
    const uint64_t left = networkOf(1, 1), kept = networkOf(1, 2);
    join(left)->installConfiguration(configFor(left, self()), true);
    join(kept)->installConfiguration(configFor(kept, self()), true);
    ASSERT_EQ(host_.store.count(confName(left)), 1u);

    // This extra reference postpones the cleanup. It lets the test look at the state between
    // leaving and destruction, which normally passes unseen.
    RefPtr<Network> held = engine().network(left);
    ASSERT_EQ(engine().leaveNetwork(left), ResultCode::OK);
    EXPECT_EQ(host_.store.count(confName(left)), 1u) << "nothing happens while a reference is held";
    EXPECT_TRUE(held->isDestroyed());
    // A destroyed network refuses even a valid configuration. Were it accepted, the configuration
    // of a network already left would be written again.
    EXPECT_EQ(held->installConfiguration(configFor(left, self(), {{"n", "new"}}), true), 0);
    NetworkRecord r;
    held->fillRecord(&r);
    EXPECT_EQ(r.enabled, 0);
    forget();
    // Dropping the last reference runs the real cleanup: the stored configuration is deleted and
    // the port gets PORT_DESTROY.
    held.zero();
    EXPECT_EQ(host_.store.count(confName(left)), 0u);
    ASSERT_EQ(host_.ports.size(), 1u);
    EXPECT_EQ(host_.ports[0].op, PORT_DESTROY);
    EXPECT_EQ(host_.ports[0].enabled, 0);

    forget();
    // Shutdown takes a different way from leaving: the port gets PORT_DOWN and the configuration
    // stays in the store, ready for the next start.
    engine_.reset();
    EXPECT_EQ(host_.store.count(confName(kept)), 1u);
    ASSERT_EQ(host_.ports.size(), 1u);
    EXPECT_EQ(host_.ports[0].nwid, kept);
    EXPECT_EQ(host_.ports[0].op, PORT_DOWN);
}

TEST_F(NetworkTest, StatusFollowsControllerAnswersAndPortErrors) {
    const uint64_t nwid = networkOf(1);
    const RefPtr<Network> n = join(nwid);
    // Reads the status through a fresh record each time, because a record is a copy that does not
    // follow later changes.
    auto status = [&] {
        NetworkRecord r;
        n->fillRecord(&r);
        return NetworkStatus(r.status);
    };
    EXPECT_EQ(status(), NetworkStatus::REQUESTING_CONFIGURATION);
    // The later controller answer replaces the earlier one, and an installed configuration clears
    // both. A refusal that arrives after that shows again.
    n->setAccessDenied();
    EXPECT_EQ(status(), NetworkStatus::ACCESS_DENIED);
    n->setNotFound();
    EXPECT_EQ(status(), NetworkStatus::NOT_FOUND);
    ASSERT_EQ(n->installConfiguration(configFor(nwid, self()), true), 2);
    EXPECT_EQ(status(), NetworkStatus::OK);
    n->setAccessDenied();
    EXPECT_EQ(status(), NetworkStatus::ACCESS_DENIED);

    // The host's port callback now fails. The installation still answers 2, since the
    // configuration itself is good; the failure appears in the record's status and portError.
    host_.portResult = -5;
    ASSERT_EQ(n->installConfiguration(configFor(nwid, self(), {{"n", "again"}}), true), 2);
    NetworkRecord r;
    n->fillRecord(&r);
    EXPECT_EQ(r.status, int32_t(NetworkStatus::PORT_ERROR));
    EXPECT_EQ(r.portError, -5);
    n->setNotFound();
    EXPECT_EQ(status(), NetworkStatus::PORT_ERROR) << "a port failure overrides the rest";
    host_.portResult = 0;
    // A port call that succeeds clears the port error, and the new configuration clears the
    // not-found answer that was hidden behind it.
    ASSERT_EQ(n->installConfiguration(configFor(nwid, self(), {{"n", "fixed"}}), true), 2);
    EXPECT_EQ(status(), NetworkStatus::OK);
}

TEST_F(NetworkTest, InProcessControllerAnswersForThisNodesNetworks) {
    // A network's controller is found from its id, and this id names identity 0, this node.
    // Requests therefore go to the controller object in the same process instead of out as
    // packets.
    const uint64_t nwid = networkOf(0);
    FakeController controller;
    controller.answer = configFor(nwid, self(), {{"n", "local"}});
    const RefPtr<Network> n = join(nwid);

    n->fetchConfiguration();
    NetworkRecord r;
    n->fillRecord(&r);
    EXPECT_EQ(r.status, int32_t(NetworkStatus::NOT_FOUND)) << "no controller set";

    engine().setLocalController(&controller);
    struct Row {
        int result;
        NetworkStatus status;
    };
    // The rows run in order on one network, each starting from the status the previous one left.
    // OK after NOT_FOUND shows that a delivered configuration clears a refusal, and the unlisted
    // result 9 leaves the status at OK.
    const Row rows[] = {{LOCAL_CONTROLLER_ACCESS_DENIED, NetworkStatus::ACCESS_DENIED},
                        {LOCAL_CONTROLLER_NOT_FOUND, NetworkStatus::NOT_FOUND},
                        {LOCAL_CONTROLLER_OK, NetworkStatus::OK},
                        {9, NetworkStatus::OK}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        controller.result = row.result;
        n->fetchConfiguration();
        n->fillRecord(&r);
        EXPECT_EQ(r.status, int32_t(row.status));
    }
    EXPECT_EQ(controller.lastNwid, nwid);
    EXPECT_EQ(controller.lastRequester, testIdentity(0).address());
    EXPECT_STREQ(r.name, "local");
    EXPECT_EQ(host_.store[confName(nwid)], controller.answer.toString());
    // The exception must stop inside fetchConfiguration, because its callers are ordinary engine
    // paths that do not expect one from a controller.
    controller.throws = true;
    EXPECT_NO_THROW(n->fetchConfiguration());
    n->fillRecord(&r);
    EXPECT_EQ(r.status, int32_t(NetworkStatus::OK)) << "a failing controller changes nothing";
    // The controller is a local of this test, while the engine lives on until the fixture is torn
    // down. Clearing the pointer keeps the engine from holding one to a dead object.
    engine().setLocalController(nullptr);
}

TEST_F(NetworkTest, TestNetworkIsConfiguredAtOnceAndNeverRequests) {
    addPeer(1);
    forget();
    const RefPtr<Network> n = join(Network::TEST_NETWORK_ID);
    ASSERT_TRUE(n->hasConfig());
    EXPECT_EQ(n->currentConfig()->shortName(), "KV_TEST_NETWORK");
    // The configuration is built in, not loaded: the store holds just the placeholder although the
    // network is configured.
    EXPECT_EQ(host_.store[confName(Network::TEST_NETWORK_ID)], "\n");
    const auto calls = portCalls(Network::TEST_NETWORK_ID);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->op, PORT_UP);
    EXPECT_EQ(calls[0]->status, int32_t(NetworkStatus::OK));
    const size_t before = host_.sent.size();
    // Even an explicit fetch sends nothing, which comparing the number of sent packets before and
    // after shows.
    n->fetchConfiguration();
    EXPECT_EQ(host_.sent.size(), before);
}

TEST_F(NetworkTest, SubscriptionsStaySortedAndUnique) {
    const RefPtr<Network> n = joinConfigured({{"eb", "1"}});
    // Groups sort by MAC and then by the second value, so c (01:00:5e...) comes before a and b,
    // which share a MAC and are ordered by 0 and 7. The broadcast group, listed because "eb" is 1,
    // has the highest MAC and comes last.
    const MulticastGroup a(MacAddress(0x333300000001ULL), 0), b(MacAddress(0x333300000001ULL), 7),
        c(MacAddress(0x01005e000001ULL), 0);
    // b is subscribed twice and must appear once; the unsubscription after it names a group never
    // joined and must change nothing.
    for (const auto& g : {b, c, a, b}) n->subscribe(g);
    n->unsubscribe(MulticastGroup(MacAddress(0x999999999999ULL), 0));
    EXPECT_EQ(n->allGroups(), (std::vector<MulticastGroup>{c, a, b, MulticastGroup::BROADCAST}));
    n->unsubscribe(a);
    // The second argument tells whether groups learned from behind a bridge count too, or just
    // this node's own.
    EXPECT_FALSE(n->isSubscribed(a, true));
    EXPECT_TRUE(n->isSubscribed(b, false));

    n->noteBridgedGroup(a, T0);
    n->noteBridgedGroup(c, T0);  // also local: listed once
    EXPECT_FALSE(n->isSubscribed(a, false));
    EXPECT_TRUE(n->isSubscribed(a, true));
    EXPECT_EQ(n->allGroups(), (std::vector<MulticastGroup>{c, a, b, MulticastGroup::BROADCAST}));

    NetworkRecord r;
    n->fillRecord(&r);
    // Local subscriptions are now c and b. The bridged a and the implied broadcast group appear in
    // allGroups() but not in the record.
    ASSERT_EQ(r.multicastSubscriptionCount, 2u) << "the record lists only local subscriptions";
    EXPECT_EQ(r.multicastSubscriptions[0].mac, c.mac().toInt());
    EXPECT_EQ(r.multicastSubscriptions[1].adi, 7u);
}

TEST_F(NetworkTest, HundredGroupsGoAsTwoSubscribePackets) {
    const RefPtr<Peer> peer = addPeer(2);
    const RefPtr<Network> n = joinConfigured({{"p", "0"}, {"eb", "0"}});
    std::vector<MulticastGroup> groups;
    // Ten MACs are shared by a hundred groups, and the second value keeps them distinct. The
    // network sends them sorted, so the expected list is sorted below: the first ten entries share
    // the lowest MAC, with values 0, 10, 20 up to 90.
    for (unsigned i = 0; i < 100; ++i) groups.emplace_back(MacAddress(0x333300000000ULL + (i % 10)), i);
    for (const auto& g : groups) n->subscribe(g);
    std::sort(groups.begin(), groups.end());
    // Subscribing announces by itself, so those packets are dropped to leave just the full
    // announcement made next.
    forget();

    ASSERT_TRUE(n->tryAnnounceTo(peer));
    EXPECT_TRUE(packetsTo(2, OP_MEMBERSHIP_CERT).empty()) << "public network";
    const auto packets = packetsTo(2, OP_MULTICAST_SUBSCRIBE);
    const auto entries = subscriptions(packets, n->id());
    ASSERT_EQ(entries.size(), 2u);
    // 78 entries take 78 * 18 = 1404 bytes, which with the 28 bytes ahead of them makes 1432. A
    // 79th would bring the packet to 1450, past the 1443 checked below, so the other 22 go into a
    // second packet.
    EXPECT_EQ(entries[0].size(), 78u);
    EXPECT_EQ(entries[1].size(), 22u);
    EXPECT_LE(packets[0].size(), 1443u);
    std::vector<MulticastGroup> all(entries[0]);
    all.insert(all.end(), entries[1].begin(), entries[1].end());
    EXPECT_EQ(all, groups);
    // Each packet needs an id of its own, even though both belong to one announcement.
    EXPECT_NE(packets[0].packetId(), packets[1].packetId());
}

TEST_F(NetworkTest, SubscribingAnnouncesToEligiblePeersOnly) {
    addPeer(1);  // the controller
    addPeer(2);  // an ordinary member
    // A root of the built-in World, reachable here. Its packets are sealed
    // for the root, so they are counted, not opened.
    const std::vector<RefPtr<Peer>> roots = ctx().peerDirectory->rootPeers();
    ASSERT_FALSE(roots.empty());
    const uint8_t rootIp[4] = {127, 0, 0, 99};
    const InetAddress rootPath(rootIp, 4, 9993);
    // Noting a received packet gives this root a direct path; the other roots get none.
    roots[0]->noteReceived(ctx(), InetAddress(), rootPath, 0, OP_OK);
    const auto sentToRoot = [&] {
        return std::count_if(host_.sent.begin(), host_.sent.end(), [&](const auto& d) { return d.remote == rootPath; });
    };
    const uint64_t nwid = networkOf(1);
    const MulticastGroup g(MacAddress(0x333300000001ULL), 0);

    // Private, and this node holds no certificate: only controller and roots.
    const RefPtr<Network> n = join(nwid);
    ASSERT_EQ(n->installConfiguration(configFor(nwid, self(), {{"eb", "0"}}), true), 2);
    forget();
    n->subscribe(g);
    EXPECT_EQ(packetsTo(1, OP_MULTICAST_SUBSCRIBE).size(), 1u);
    EXPECT_TRUE(packetsTo(1, OP_MEMBERSHIP_CERT).empty());
    EXPECT_TRUE(packetsTo(2).empty());
    // One subscription packet per root, no certificate: the roots without
    // a path here are reached through this one.
    EXPECT_EQ(size_t(sentToRoot()), roots.size());
    // Subscribing again to a group already held is no change, so neither the controller nor the
    // roots hear of it a second time.
    n->subscribe(g);
    EXPECT_EQ(packetsTo(1, OP_MULTICAST_SUBSCRIBE).size(), 1u) << "an existing group announces nothing";
    EXPECT_EQ(size_t(sentToRoot()), roots.size());
    EXPECT_FALSE(n->tryAnnounceTo(ctx().peerDirectory->getPeer(testIdentity(2).address().toInt())));
}

TEST_F(NetworkTest, PrivateNetworkAdmitsPeersWithAgreeingCertificates) {
    const RefPtr<Peer> controller = addPeer(1);
    const RefPtr<Peer> member = addPeer(2);
    const uint64_t nwid = networkOf(1);
    const CertificateOfMembership mine = certFor(nwid, self());
    const RefPtr<Network> n = join(nwid);
    ASSERT_EQ(n->installConfiguration(configFor(nwid, self(), {{"eb", "0"}, {"com", mine.toString()}}), true), 2);
    // Agreement needs two certificates. This node has its own from "com", but the member has not
    // presented one yet.
    EXPECT_FALSE(n->admits(member));

    ASSERT_TRUE(member->acceptMembershipCert(ctx(), nwid, certFor(nwid, testIdentity(2).address().toInt())));
    EXPECT_TRUE(n->admits(member));
    // A certificate too far from ours does not agree.
    ASSERT_TRUE(member->acceptMembershipCert(ctx(), nwid, certFor(nwid, testIdentity(2).address().toInt(), 5000)));
    EXPECT_FALSE(n->admits(member));
    // The member's latest certificate replaces the one before. Presenting the agreeing one again
    // restores admission for the announcements below.
    ASSERT_TRUE(member->acceptMembershipCert(ctx(), nwid, certFor(nwid, testIdentity(2).address().toInt())));

    forget();
    n->subscribe(MulticastGroup(MacAddress(0x333300000001ULL), 0));
    // On a private network the controller and an admitted member get the same pair of packets,
    // with this node's own certificate unchanged in the first.
    for (unsigned i : {1u, 2u}) {
        SCOPED_TRACE(i);
        const auto packets = packetsTo(i);
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].opcode(), OP_MEMBERSHIP_CERT) << "the certificate goes first";
        EXPECT_EQ(packets[1].opcode(), OP_MULTICAST_SUBSCRIBE);
        CertificateOfMembership sent;
        sent.deserialize(packets[0], PACKET_IDX_PAYLOAD);
        EXPECT_EQ(sent, mine);
    }
}

// A member named in the configuration's revocations is refused though its
// certificate agrees, but only when the controller signed the list for this
// network, and only for certificates issued before the threshold.
TEST_F(NetworkTest, RevocationsRefuseOnlyWhatTheControllerSignedAndOnlyOlderCertificates) {
    // The list's signature is checked against the controller's identity, so the controller has to
    // be a known peer for a list to count.
    addPeer(1);
    const RefPtr<Peer> member = addPeer(2);
    const uint64_t nwid = networkOf(1), memberAddress = testIdentity(2).address().toInt();
    const RefPtr<Network> n = join(nwid);
    struct Row {
        const char* label;
        unsigned signer;
        uint64_t signedFor;
        uint64_t listed;
        uint64_t threshold;
        uint64_t certTimestamp;
        bool admitted;
    } rows[] = {
        {"certificate older than the threshold", 1, nwid, memberAddress, 1001, 1000, false},
        {"certificate issued at the threshold", 1, nwid, memberAddress, 1000, 1000, true},
        {"certificate issued after the revocation", 1, nwid, memberAddress, 1001, 1050, true},
        {"another member listed", 1, nwid, self(), 5000, 1000, true},
        {"list signed by the member itself", 2, nwid, memberAddress, 1001, 1000, true},
        {"list signed by this node", 0, nwid, memberAddress, 1001, 1000, true},
        {"list signed for another network", 1, nwid ^ 1, memberAddress, 1001, 1000, true},
    };
    unsigned ts = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        MemberRevocations list(r.signedFor, {{r.listed, r.threshold}});
        list.sign(testIdentity(r.signer));
        std::string text = list.toString();
        // A new timestamp per row keeps the dictionary from matching the current one, which would
        // answer 1 and leave the previous row's list in force.
        char tsText[16];
        std::snprintf(tsText, sizeof(tsText), "%x", ts++);
        ASSERT_EQ(n->installConfiguration(configFor(nwid, self(),
                                                    {{"ts", tsText},
                                                     {"com", certFor(nwid, self()).toString()},
                                                     {NETCONF_KEY_REVOCATIONS, text}}),
                                          true),
                  2);
        // Presented anew in each row, because the timestamp varies and the peer keeps the
        // certificate from the row before.
        ASSERT_TRUE(member->acceptMembershipCert(ctx(), nwid, certFor(nwid, memberAddress, r.certTimestamp)));
        EXPECT_EQ(r.admitted, n->admits(member));
    }
    // A list that does not parse is no list.
    ASSERT_EQ(n->installConfiguration(configFor(nwid, self(),
                                                {{"ts", "ff"},
                                                 {"com", certFor(nwid, self()).toString()},
                                                 {NETCONF_KEY_REVOCATIONS, "garbage;00;00"}}),
                                      true),
              2);
    // The member still holds the last row's certificate, timestamp 1000, which agrees with this
    // node's own. With the unreadable list ignored, that agreement is enough, and the
    // configuration carrying it was still installed.
    EXPECT_TRUE(n->admits(member));
}

// On a network this node controls itself the list is checked against its
// own key: no peer holds the controller's identity here.
TEST_F(NetworkTest, RevocationsOnThisNodesOwnNetworkAreCheckedAgainstItsOwnKey) {
    addPeer(1);
    const RefPtr<Peer> member = addPeer(2);
    const uint64_t nwid = networkOf(0), memberAddress = testIdentity(2).address().toInt();
    // certFor signs with identity 1, but this network's controller is identity 0, so its
    // certificates need that signature instead.
    auto ownCert = [&](uint64_t member, uint64_t timestamp) {
        CertificateOfMembership com;
        com.putQualifier(0, timestamp, 100);
        com.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, nwid, 0);
        com.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, member, ~uint64_t(0));
        EXPECT_TRUE(com.sign(testIdentity(0)));
        return com;
    };
    const RefPtr<Network> n = join(nwid);
    struct Row {
        const char* label;
        unsigned signer;
        uint64_t threshold;
        bool admitted;
    } rows[] = {
        {"signed by this node, the controller", 0, 1001, false},
        {"signed by this node, certificate at the threshold", 0, 1000, true},
        {"signed by another node", 1, 1001, true},
        {"signed by the member itself", 2, 1001, true},
    };
    unsigned ts = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        MemberRevocations list(nwid, {{memberAddress, r.threshold}});
        list.sign(testIdentity(r.signer));
        char tsText[16];
        std::snprintf(tsText, sizeof(tsText), "%x", ts++);
        ASSERT_EQ(n->installConfiguration(configFor(nwid, self(),
                                                    {{"ts", tsText},
                                                     {"com", ownCert(self(), 1000).toString()},
                                                     {NETCONF_KEY_REVOCATIONS, list.toString()}}),
                                          true),
                  2);
        ASSERT_TRUE(member->acceptMembershipCert(ctx(), nwid, ownCert(memberAddress, 1000)));
        EXPECT_EQ(r.admitted, n->admits(member));
    }
}

// Without a configuration there is not even a network type to judge by, so the peer is turned away
// and gets no announcement.
TEST_F(NetworkTest, NoConfigurationAdmitsNobody) {
    const RefPtr<Peer> peer = addPeer(2);
    const RefPtr<Network> n = join(networkOf(1));
    EXPECT_FALSE(n->admits(peer));
    EXPECT_FALSE(n->tryAnnounceTo(peer));
}

TEST_F(NetworkTest, BridgingInTheRecordFollowsThisNodesPermission) {
    struct Row {
        const char* label;
        std::map<std::string, std::string> keys;
        int bridge;
    };
    char me[16];
    // Addresses in the bridge list are ten zero-padded hex digits, so this node's own must be
    // printed the same way to be recognised.
    std::snprintf(me, sizeof(me), "%.10llx", (unsigned long long)self());
    const Row rows[] = {{"none", {}, 0}, {"passive", {{"pb", "1"}}, 1}, {"designated", {{"ab", me}}, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const RefPtr<Network> n = joinConfigured(r.keys);
        NetworkRecord rec;
        n->fillRecord(&rec);
        EXPECT_EQ(rec.bridge, r.bridge);
        // Each row needs a network built from its own keys. The old one is cleaned up when n goes
        // out of scope just after this.
        engine().leaveNetwork(n->id());
    }
}

TEST_F(NetworkTest, BridgeRoutesAreRecordedAndReplaced) {
    const RefPtr<Network> n = joinConfigured({});
    const MacAddress m(0x02aabbccdd01ULL);
    // Address zero means that no bridge is known for the MAC.
    EXPECT_EQ(n->findBridge(m), 0u);
    n->noteBridgeRoute(m, 0x1111111111ULL);
    EXPECT_EQ(n->findBridge(m), 0x1111111111ULL);
    n->noteBridgeRoute(m, 0x2222222222ULL);
    EXPECT_EQ(n->findBridge(m), 0x2222222222ULL);
    // The second note replaced the first instead of adding to it: a MAC lies behind one bridge at
    // a time, the one last seen.
    EXPECT_EQ(n->bridgeRouteCount(), 1u);
}

// Trimming removes whole bridges rather than single routes, so one peer that claims a flood of
// MACs loses its own routes before it crowds out the others.
TEST(NetworkBridgeRoutes, TrimmingForgetsTheBridgeWithTheMostRoutes) {
    struct Row {
        const char* label;
        std::vector<std::pair<uint64_t, uint64_t>> routes;  // mac, bridge
        size_t limit;
        std::vector<uint64_t> survivors;  // bridges left, as the macs' owners
    };
    // In the third row 0xa has three routes, 0xb two and 0xc one, with a limit of 1. Dropping 0xa
    // leaves three, still too many, so 0xb goes as well and 0xc remains. The first row sits
    // exactly at its limit and loses nothing.
    const Row rows[] = {
        {"under the limit", {{1, 0xa}, {2, 0xa}, {3, 0xb}}, 3, {0xa, 0xa, 0xb}},
        {"largest goes", {{1, 0xa}, {2, 0xa}, {3, 0xb}, {4, 0xa}}, 3, {0xb}},
        {"repeat until under", {{1, 0xa}, {2, 0xa}, {3, 0xb}, {4, 0xb}, {5, 0xa}, {6, 0xc}}, 1, {0xc}},
        // Integer keys hash to themselves, so the table meets mac 1 first.
        {"tie: first met goes", {{1, 0xa}, {2, 0xb}}, 1, {0xb}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        HashTable<uint64_t, Address> t(128);
        for (const auto& e : r.routes) t.set(e.first, Address(e.second));
        Network::trimBridgeRoutes(t, r.limit);
        EXPECT_LE(t.size(), r.limit);
        std::vector<uint64_t> left;
        HashTable<uint64_t, Address>::Iterator it(t);
        uint64_t* k;
        Address* v;
        while (it.next(k, v)) left.push_back(v->toInt());
        // The table's own order is not part of what is tested, so the owners are sorted before the
        // comparison.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, r.survivors);
    }
}

TEST_F(NetworkTest, BridgedGroupsAreBoundedOldestFirst) {
    // Broadcast is off so that allGroups() holds nothing but bridged groups and its size can be
    // compared with the limit exactly.
    const RefPtr<Network> n = joinConfigured({{"eb", "0"}});
    const auto group = [](unsigned i) { return MulticastGroup(MacAddress(0x333300000000ULL + i), i); };
    for (unsigned i = 0; i < NETWORK_MAX_BRIDGED_GROUPS; ++i) n->noteBridgedGroup(group(i), T0 + i);
    // Filling gave group i the time T0 + i, which made group 0 the oldest. This refresh passes
    // that place to group 1, so the extra group added next pushes out group 1.
    n->noteBridgedGroup(group(0), T0 + 100000);  // refreshed: now the newest
    n->noteBridgedGroup(group(NETWORK_MAX_BRIDGED_GROUPS), T0 + 100001);
    EXPECT_EQ(n->allGroups().size(), NETWORK_MAX_BRIDGED_GROUPS);
    EXPECT_TRUE(n->isSubscribed(group(0), true));
    EXPECT_FALSE(n->isSubscribed(group(1), true)) << "the oldest went";
    EXPECT_TRUE(n->isSubscribed(group(NETWORK_MAX_BRIDGED_GROUPS), true));
}

// Several engine threads at once on one network: subscriptions from the
// port, bridged groups from local frames, frames and certificates from the
// wire, queries and new configurations. Bounded in count; a lock-order
// fault shows as a hang (the test's timeout) or under ThreadSanitizer.
TEST_F(NetworkTest, ConcurrentUseKeepsItsLocksInOrder) {
    const RefPtr<Peer> controller = addPeer(1);
    const RefPtr<Peer> member = addPeer(2);
    const uint64_t nwid = networkOf(1);
    const RefPtr<Network> n = join(nwid);
    // Passive bridging allows the member to send frames from MACs other than its own. The
    // configurations installed later keep "p" and "pb" the same, so frames stay acceptable
    // throughout the run.
    ASSERT_EQ(n->installConfiguration(configFor(nwid, self(), {{"p", "0"}, {"pb", "1"}}), true), 2);
    constexpr unsigned ROUNDS = 200;

    // A template frame from the member: network id, a flags byte of 0, the destination MAC (this
    // node's own on the network), the source MAC, the EtherType and seven bytes of payload.
    Packet ext(1, testIdentity(0).address(), testIdentity(2).address(), OP_EXT_FRAME);
    ext.append(nwid);
    ext.append(uint8_t(0));
    n->mac().appendTo(ext);
    // The source MAC's offset is remembered so that each round can overwrite just those six bytes.
    const size_t fromAt = ext.size();
    MacAddress(0x02aaaaaaaa00ULL).appendTo(ext);
    ext.append(uint16_t(0x800));
    ext.append("payload", 7);

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // The groups change by round, so most subscriptions are new and cause an announcement
        // while the other threads run. Every third is withdrawn again, which makes the list shrink
        // as well as grow.
        for (unsigned i = 0; i < ROUNDS; ++i) {
            const MulticastGroup g(MacAddress(0x333300000000ULL + i % 17), i);
            n->subscribe(g);
            if (i % 3 == 0) n->unsubscribe(g);
        }
    });
    threads.emplace_back([&] {
        for (unsigned i = 0; i < ROUNDS; ++i) n->noteBridgedGroup(MulticastGroup(MacAddress(0x01005e000000ULL + i % 23), 0), T0 + i);
    });
    threads.emplace_back([&] {
        for (unsigned i = 0; i < ROUNDS; ++i) {
            // Each round works on its own copy with its own source MAC, from ...00 up to ...c7,
            // and so teaches the network one new bridge route.
            Packet p(ext);
            MacAddress(0x02aaaaaaaa00ULL + i).copyTo(p.field(unsigned(fromAt), 6));
            InboundPacket in(p.data(), p.size(), T0, InetAddress(), pathOf(2));
            handleExtFrame(in, ctx(), member);
            // Looks up a route learned in this round or an earlier one, so lookups mix with the
            // insertions.
            n->findBridge(MacAddress(0x02aaaaaaaa00ULL + i / 2));
        }
    });
    threads.emplace_back([&] {
        for (unsigned i = 0; i < ROUNDS; ++i) {
            NodeEngine::freeQueryResult(engine().queryNetworks());
            // The timestamp cycles through 0 to 4, so each configuration differs from the one
            // before and really replaces it. Saving in every other round brings the store into
            // play as well.
            n->installConfiguration(configFor(nwid, self(), {{"p", "0"}, {"pb", "1"}, {"ts", std::to_string(i % 5)}}),
                                    i % 2 == 0);
        }
    });
    threads.emplace_back([&] {
        // Announcements due from the peers' side, every round.
        for (unsigned i = 0; i < ROUNDS; ++i) {
            // The clock jumps five minutes per round, so periodic announcements fall due again,
            // and the packets noted come from the member and the controller in turn.
            setNow(T0 + (uint64_t(i) + 1) * 300000);
            (i % 2 ? controller : member)->noteReceived(ctx(), InetAddress(), pathOf(i % 2 ? 1 : 2), 0, OP_NOP);
        }
    });
    // The threads use this test's locals by reference, so they must finish before the results are
    // read and before the function returns.
    for (auto& t : threads) t.join();

    // 200 frames with 200 different source MACs must leave 200 routes; a lower count would mean
    // that a frame was refused or a route lost among the threads.
    EXPECT_EQ(n->bridgeRouteCount(), ROUNDS);
    EXPECT_TRUE(n->hasConfig());
}
