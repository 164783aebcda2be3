/*
 * Drives NodeEngine through its methods and its flat functions against a fake host, and checks
 * return codes, stored objects, sent datagrams, events and query results. Time is whatever the
 * caller passes in, so the tests step through ping passes and retries by choosing timestamps
 * instead of waiting. Tests of a lone engine use a FakeHost directly; those that need a peer use a
 * fixture in which a root and a node share a Fabric, where runTasks() makes the engines send and
 * pump() delivers. takeSent() empties a host's log of sent datagrams, so it is often called just
 * to discard earlier traffic before the step under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "engine/EngineApi.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "tests/engine/NodeEngineTestHost.hpp"
#include "tests/support/SeededRandomSource.hpp"
#include "vnet/Network.hpp"

namespace kv {
namespace {

using namespace enginetest;

// Each row seeds the store with one combination of secret and public identity, builds an engine
// and compares the writes it made. A usable secret is kept and the public object is rewritten only
// if missing or different; an unusable secret leads to a new identity and both objects are
// written.
TEST(NodeEngineTest, ConstructionLoadsOrReplacesTheIdentity) {
    const Identity& id = identity(0);
    const std::string secret = id.toString(true);
    const std::string pub = id.toString(false);
    std::string pubChanged = pub;
    // Changes the last character only, so the length stays the same and the result is sure to
    // differ: a final '0' becomes '1' and anything else becomes '0'.
    pubChanged.back() = pubChanged.back() == '0' ? '1' : '0';

    struct Row {
        const char* label;
        const char* secret;  // "valid", "absent", "empty", "garbage", "public-only"
        const char* pub;     // "same", "differs", "absent"
        bool generates;
        bool writesPublic;
    } rows[] = {
        {"valid secret, identical public", "valid", "same", false, false},
        {"valid secret, public differs in one byte", "valid", "differs", false, true},
        {"valid secret, no public", "valid", "absent", false, true},
        {"no secret", "absent", "absent", true, true},
        {"empty secret", "empty", "same", true, true},
        {"unparsable secret", "garbage", "same", true, true},
        {"secret without private key", "public-only", "same", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        FakeHost h;
        // Held as a std::string so that == compares text; comparing the char pointers would
        // compare addresses.
        const std::string s = row.secret;
        if (s == "valid") h.store["identity.secret"] = secret;
        if (s == "empty") h.store["identity.secret"] = "";
        if (s == "garbage") h.store["identity.secret"] = "not an identity at all";
        // This text parses as an identity but carries no private key, a different case from text
        // that does not parse.
        if (s == "public-only") h.store["identity.secret"] = pub;
        const std::string p = row.pub;
        if (p == "same") h.store["identity.public"] = pub;
        if (p == "differs") h.store["identity.public"] = pubChanged;

        h.engine.reset(new NodeEngine(T0, &h, FakeHost::callbacks()));

        // Keeps only the identity writes, in the order they were made, so the comparison ignores
        // other objects and also demands that the secret goes before the public object.
        std::vector<std::string> identityPuts;
        for (const std::string& n : h.putLog)
            if (n.rfind("identity.", 0) == 0) identityPuts.push_back(n);
        std::vector<std::string> expected;
        if (row.generates) expected.push_back("identity.secret");
        if (row.writesPublic) expected.push_back("identity.public");
        EXPECT_EQ(identityPuts, expected);

        const Identity& now = h.ctx().identity;
        EXPECT_TRUE(now.hasPrivateKey());
        if (row.generates) {
            EXPECT_NE(now.address(), id.address());
            EXPECT_EQ(h.store["identity.secret"], now.toString(true));
            // The secret has to be stored with the secure flag set, the public object with it
            // clear.
            EXPECT_EQ(h.storeSecure["identity.secret"], 1);
        } else {
            EXPECT_EQ(now.address(), id.address());
        }
        EXPECT_EQ(h.store["identity.public"], now.toString(false));
        // Rows without a public write have no flag from the engine to look at.
        if (row.writesPublic) {
            EXPECT_EQ(h.storeSecure["identity.public"], 0);
        }

        StatusRecord st;
        h.engine->queryStatus(&st);
        EXPECT_EQ(st.address, now.address().toInt());
        EXPECT_STREQ(st.publicIdentity, now.toString(false).c_str());
        EXPECT_STREQ(st.secretIdentity, now.toString(true).c_str());
        // Construction announces UP once, but the engine is not online, since it has heard from
        // nobody.
        EXPECT_EQ(st.online, 0);
        EXPECT_EQ(h.countEvents(EngineEvent::UP), 1u);
    }
}

// The same failed write is seen from two sides: the constructor throws a runtime_error naming the
// object, and engineNew turns that into a result code. Each side gets a fresh host, so nothing
// stored by the first attempt can affect the second.
TEST(NodeEngineTest, FailedIdentityWriteFailsConstructionWithDataStoreCode) {
    const Identity& id = identity(0);
    struct Row {
        const char* label;
        bool haveSecret;
        const char* failing;
        const char* message;
    } rows[] = {
        {"new identity cannot be stored", false, "identity.secret", "unable to write identity.secret"},
        {"public identity cannot be stored", true, "identity.public", "unable to write identity.public"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        {
            FakeHost h;
            // With a valid secret but no public object the engine has to write identity.public,
            // which is the write made to fail in the second row.
            if (row.haveSecret) h.store["identity.secret"] = id.toString(true);
            h.failPut.insert(row.failing);
            try {
                NodeEngine e(T0, &h, FakeHost::callbacks());
                ADD_FAILURE() << "construction succeeded";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), row.message);
            }
            // UP must not be posted by an engine whose construction failed.
            EXPECT_EQ(h.countEvents(EngineEvent::UP), 0u);
        }
        FakeHost h;
        if (row.haveSecret) h.store["identity.secret"] = id.toString(true);
        h.failPut.insert(row.failing);
        const EngineCallbacks cb = FakeHost::callbacks();
        // A non-null marker that is never dereferenced. It shows that engineNew itself sets the
        // pointer to null on failure.
        NodeEngine* e = reinterpret_cast<NodeEngine*>(1);
        EXPECT_EQ(engineNew(&e, T0, &h, &cb), ResultCode::FATAL_DATA_STORE_FAILED);
        EXPECT_EQ(e, nullptr);
    }
}

TEST(NodeEngineTest, ReadsObjectsLargerThanOneChunk) {
    FakeHost h;
    h.start(identity(0));
    std::string big(3000, '\0');
    // The values wrap at 256, so a zero byte turns up at 0, 256, 512 and so on. A read that took
    // the object for a C string would stop short and fail the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    h.store["big"] = big;
    EXPECT_EQ(h.engine->stateGet("big"), big);
    // A missing object reads as an empty string, so stateGet alone cannot tell it from a stored
    // empty one.
    EXPECT_EQ(h.engine->stateGet("absent"), "");
}

class EngineWithRootTest : public ::testing::Test {
protected:
    // Node N (identity 0) at 10.0.0.2 and its root R (identity 1) at
    // 10.0.0.1, both with a World naming R.
    void SetUp() override {
        world = worldBytes(makeWorld(77, 1000, {{identity(1), ip("10.0.0.1", 9993)}}, identity(1)));
        root = &fabric.add(identity(1), ip("10.0.0.1", 9993), world);
        node = &fabric.add(identity(0), ip("10.0.0.2", 9993), world);
    }
    // Owns both hosts; root and node are plain pointers to them and are valid only as long as the
    // fixture.
    Fabric fabric;
    std::string world;
    FakeHost* root = nullptr;
    FakeHost* node = nullptr;
};

// The first call starts a ping pass at T0 and the next is due at T0 + 9500. A call at T0 + 100 may
// therefore ask for at most 9400 ms more, and neither call may ask for less than 500 ms.
TEST_F(EngineWithRootTest, FirstCallRunsThePingPassAndDeadlinesStayInRange) {
    uint64_t deadline = 0;
    ASSERT_EQ(node->engine->runBackgroundTasks(T0, &deadline), ResultCode::OK);
    // The ping pass said HELLO to the root's endpoint at once.
    const auto sent = node->takeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].remote, ip("10.0.0.1", 9993));
    EXPECT_GE(deadline, T0 + 500);
    EXPECT_LE(deadline, T0 + 9500);

    ASSERT_EQ(node->engine->runBackgroundTasks(T0 + 100, &deadline), ResultCode::OK);
    EXPECT_GE(deadline, T0 + 100 + 500);
    EXPECT_LE(deadline, T0 + 100 + 9400);
    EXPECT_TRUE(node->takeSent().empty()) << "no second ping pass within 9.5 s";
}

TEST_F(EngineWithRootTest, GoesOnlineWhenTheRootAnswersAndOfflineWhenItFallsSilent) {
    // Tasks run but nothing is delivered until pump(), which separates having sent a HELLO from
    // having heard the answer.
    fabric.runTasks(T0);
    EXPECT_EQ(node->countEvents(EngineEvent::ONLINE), 0u) << "nothing heard from the root yet";
    EXPECT_EQ(root->countEvents(EngineEvent::ONLINE), 1u) << "a root is online by itself";
    fabric.pump();
    EXPECT_EQ(node->countEvents(EngineEvent::ONLINE), 1u) << "online at the root's answer, not at the next pass";

    // This is the time of the next ping pass. The node stays online through it, and no second
    // ONLINE event is posted.
    fabric.runTasks(T0 + 9500);
    fabric.pump();
    EXPECT_EQ(node->countEvents(EngineEvent::ONLINE), 1u);
    StatusRecord st;
    node->engine->queryStatus(&st);
    EXPECT_EQ(st.online, 1);
    EXPECT_EQ(st.worldId, 77u);

    // The root goes quiet: nothing reaches the node any more.
    for (uint64_t t = T0 + 19000; t < T0 + 300000; t += 9500) {
        fabric.runTasks(t);
        // The filter returns false for datagrams from the root, which drops them, while the node's
        // own still get through. The loop makes 30 passes, from T0 + 19000 to T0 + 294500, and
        // they must yield a single OFFLINE event, not one per pass.
        fabric.pump([&](FakeHost& from, FakeHost&, const Datagram&) { return &from != root; });
    }
    EXPECT_EQ(node->countEvents(EngineEvent::OFFLINE), 1u);
    EXPECT_EQ(node->countEvents(EngineEvent::ONLINE), 1u);
}

// A retry queued between passes is due at its own 1 s spacing, and the
// next pass clears the hint; without it the host would sleep to the next
// ping pass, 9.5 s away.
TEST_F(EngineWithRootTest, WorkQueuedBetweenPassesBringsTheDeadlineForward) {
    uint64_t deadline = 0;
    ASSERT_EQ(node->engine->runBackgroundTasks(T0, &deadline), ResultCode::OK);
    fabric.pump();
    ASSERT_EQ(node->engine->runBackgroundTasks(T0 + 600, &deadline), ResultCode::OK);
    // UINT64_MAX stands for no queued work, so taking the minimum with another deadline leaves
    // that one unchanged.
    EXPECT_EQ(node->engine->queuedWorkDeadline(), UINT64_MAX) << "nothing queued";

    // An empty datagram is used only to move the engine's clock to T0 + 700; the retry time below
    // is counted from there.
    ASSERT_EQ(node->engine->processWirePacket(T0 + 700, InetAddress(), InetAddress(), "", 0), ResultCode::OK);
    node->ctx().router->queryIdentity(identity(2).address());
    EXPECT_EQ(node->engine->queuedWorkDeadline(), T0 + 700 + 1000);
    // Discards the first query, so the count at the end sees only the repeat.
    node->takeSent();

    // Runs exactly when the retry is due, T0 + 700 + 1000, and long before the ping pass at T0 +
    // 9500, so the single datagram sent can only be the repeated query.
    ASSERT_EQ(node->engine->runBackgroundTasks(T0 + 1700, &deadline), ResultCode::OK);
    EXPECT_EQ(node->engine->queuedWorkDeadline(), UINT64_MAX) << "the pass took the queued work";
    EXPECT_EQ(node->takeSent().size(), 1u) << "the identity query was asked again";
}

TEST_F(EngineWithRootTest, QueryPeersReportsRolesVersionsAndPaths) {
    fabric.runTasks(T0);
    fabric.pump();
    // A leaf the node knows only by identity: no version, no path.
    node->dir().insertPeer(RefPtr<Peer>(new Peer(node->ctx().identity, publicOf(identity(2)))));

    // The result belongs to the caller and goes back through freeQueryResult().
    PeerList* list = node->engine->queryPeers();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->peerCount, 2u);
    // Records come in ascending address order. The loop tells root from leaf by address because
    // which of the two test identities sorts first is not something to rely on.
    EXPECT_LT(list->peers[0].address, list->peers[1].address);
    for (uint64_t i = 0; i < list->peerCount; ++i) {
        const PeerRecord& r = list->peers[i];
        if (r.address == identity(1).address().toInt()) {
            SCOPED_TRACE("root");
            EXPECT_EQ(r.role, int32_t(PeerRole::ROOT));
            EXPECT_EQ(r.versionMajor, 1);
            EXPECT_EQ(r.versionMinor, 1);
            EXPECT_EQ(r.versionRev, 0);
            ASSERT_EQ(r.pathCount, 1u);
            EXPECT_EQ(InetAddress(r.paths[0].address), ip("10.0.0.1", 9993));
            EXPECT_EQ(r.paths[0].active, 1);
            EXPECT_EQ(r.paths[0].preferred, 1);
        } else {
            SCOPED_TRACE("leaf");
            EXPECT_EQ(r.address, identity(2).address().toInt());
            EXPECT_EQ(r.role, int32_t(PeerRole::LEAF));
            // A version of -1 means not known, which keeps it apart from a real 0 such as the
            // root's revision.
            EXPECT_EQ(r.versionMajor, -1);
            EXPECT_EQ(r.versionMinor, -1);
            EXPECT_EQ(r.versionRev, -1);
            EXPECT_EQ(r.pathCount, 0u);
        }
    }
    NodeEngine::freeQueryResult(list);
}

// Loopback, link-local and multicast addresses are refused with 0; private, shared, global IPv4
// and global IPv6 addresses are accepted with 1. Adding a known address again also returns 1, so
// the result means acceptable, not newly added.
TEST(NodeEngineTest, AddLocalAddressAcceptsOnlyRoutableScopes) {
    FakeHost h;
    h.start(identity(0));
    struct Row {
        const char* text;
        int expected;
    } rows[] = {
        {"127.0.0.1", 0}, {"169.254.10.1", 0}, {"fe80::1", 0},  {"224.0.0.251", 0}, {"::1", 0},
        {"10.1.2.3", 1},  {"192.168.1.9", 1},  {"8.8.4.4", 1},  {"100.64.0.7", 1},  {"2001:db8::5", 1},
        {"10.1.2.3", 1},  // again: still one entry
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(h.engine->addLocalAddress(ip(row.text, 9993)), row.expected);
    }
    // An address that was never set is refused as well.
    EXPECT_EQ(h.engine->addLocalAddress(InetAddress()), 0);
    const auto list = h.engine->localAddresses();
    EXPECT_EQ(list.size(), 5u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::count(list.begin(), list.end(), ip("10.1.2.3", 9993)), 1);
    h.engine->clearLocalAddresses();
    EXPECT_TRUE(h.engine->localAddresses().empty());
}

// Frames and multicast calls report NETWORK_NOT_FOUND, whereas leaving a network that was never
// joined counts as done and returns OK.
TEST(NodeEngineTest, OperationsOnNetworksNotJoinedChangeNothing) {
    FakeHost h;
    h.start(identity(0));
    // Discards whatever start() sent, so the later check for silence covers only the calls below.
    h.takeSent();
    const uint8_t frame[64] = {1, 2, 3};
    const uint64_t nwid = 0x1122334455000001ULL;
    EXPECT_EQ(h.engine->processLocalFrame(T0 + 5, nwid, 0x32aabbccddeeULL, 0x32112233445ULL, 0x0800, 0, frame,
                                          sizeof(frame)),
              ResultCode::NETWORK_NOT_FOUND);
    EXPECT_EQ(h.engine->subscribeMulticast(nwid, 0xffffffffffffULL, 0), ResultCode::NETWORK_NOT_FOUND);
    EXPECT_EQ(h.engine->unsubscribeMulticast(nwid, 0xffffffffffffULL, 0), ResultCode::NETWORK_NOT_FOUND);
    EXPECT_EQ(h.engine->leaveNetwork(nwid), ResultCode::OK);
    EXPECT_EQ(h.engine->queryNetwork(nwid), nullptr);
    NetworkList* all = h.engine->queryNetworks();
    ASSERT_NE(all, nullptr);
    // With no networks the list query still returns an object, which has to be freed; the query
    // for a single network returns null instead.
    EXPECT_EQ(all->networkCount, 0u);
    NodeEngine::freeQueryResult(all);
    EXPECT_TRUE(h.takeSent().empty());
    EXPECT_TRUE(h.frames.empty());
    // The refused frame has still advanced the engine's clock to the time passed with it.
    EXPECT_EQ(h.engine->now(), T0 + 5);
}

TEST(NodeEngineTest, JoinedNetworksAreListedInIdOrderAndLeftOnce) {
    FakeHost h;
    h.start(identity(0));
    // Joined out of order on purpose: the list has to come back as ids[1], ids[2], ids[0].
    const uint64_t ids[] = {0x3000000000000003ULL, 0x1000000000000001ULL, 0x2000000000000002ULL};
    for (uint64_t id : ids) EXPECT_EQ(h.engine->joinNetwork(id), ResultCode::OK);
    // Joining again succeeds without adding an entry, which the count of three confirms.
    EXPECT_EQ(h.engine->joinNetwork(ids[0]), ResultCode::OK);
    NetworkList* all = h.engine->queryNetworks();
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->networkCount, 3u);
    EXPECT_EQ(all->networks[0].nwid, ids[1]);
    EXPECT_EQ(all->networks[1].nwid, ids[2]);
    EXPECT_EQ(all->networks[2].nwid, ids[0]);
    NodeEngine::freeQueryResult(all);

    EXPECT_EQ(h.engine->leaveNetwork(ids[2]), ResultCode::OK);
    EXPECT_FALSE(h.engine->network(ids[2]));
    NetworkRecord* one = h.engine->queryNetwork(ids[0]);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->nwid, ids[0]);
    NodeEngine::freeQueryResult(one);
    EXPECT_EQ(h.engine->networksSnapshot().size(), 2u);
}

TEST(NodeEngineTest, PathTestReportsReachOnlyTheMatchingRegisteredTests) {
    FakeHost h;
    h.start(identity(0));
    // Static, because the lambda may capture nothing if it is to convert to a plain function
    // pointer. It is cleared at the start since it would keep its contents if the test ran again
    // in the same process.
    static std::vector<uint64_t> calls;
    calls.clear();
    auto report = [](NodeEngine*, PathTest* t, const void*) { calls.push_back(t->testId); };
    std::unique_ptr<PathTest> a(new PathTest()), b(new PathTest());
    a->testId = 1;
    b->testId = 2;
    EXPECT_EQ(h.engine->beginPathTest(a.get(), report), ResultCode::OK);
    EXPECT_EQ(h.engine->beginPathTest(a.get(), report), ResultCode::OK);  // not listed twice
    EXPECT_EQ(h.engine->beginPathTest(b.get(), report), ResultCode::OK);
    // The null report is harmless here because the callback looks only at the test it is given.
    // Had the second begin listed the test twice, the id 1 would be recorded twice.
    h.engine->postPathTestReport(1, nullptr);
    EXPECT_EQ(calls, std::vector<uint64_t>{1});
    h.engine->endPathTest(a.get());
    // With the first test ended, id 1 matches nothing and only the post for id 2 adds a call.
    h.engine->postPathTestReport(1, nullptr);
    h.engine->postPathTestReport(2, nullptr);
    EXPECT_EQ(calls, (std::vector<uint64_t>{1, 2}));
}

TEST(NodeEngineTest, RandomDrawsFromManyThreadsAreNotAllEqual) {
    FakeHost h;
    h.start(identity(0));
    std::atomic<unsigned> distinctSeen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // One set per thread, so repeats are counted within a thread only; a value drawn by
            // two threads at once would not show up here.
            std::set<uint64_t> seen;
            for (int i = 0; i < 5000; ++i) seen.insert(h.engine->nextRandom64());
            distinctSeen += unsigned(seen.size());
        });
    }
    for (auto& t : threads) t.join();
    // Four threads of 5000 draws give at most 20000 distinct values, and the bound asks for more
    // than 19600. Random 64-bit values practically never repeat in so few draws, so a result near
    // the bound would already mean a broken generator.
    EXPECT_GT(distinctSeen.load(), 4u * 4900u);
}

// A simulator replays runs from a seed: an engine's new identity and its
// generator follow the source it is given, and nothing else.
TEST(NodeEngineTest, IdentityAndDrawsFollowTheGivenRandomSource) {
    struct Run {
        std::string secret;
        std::vector<uint64_t> draws;
    };
    auto run = [](uint64_t seed) {
        testsupport::SeededRandomSource source(seed);  // outlives the engine
        FakeHost h;  // an empty store: the engine generates its identity
        h.engine.reset(new NodeEngine(T0, &h, FakeHost::callbacks(), &source));
        // The secret is taken from the store, where the constructor has written the identity it
        // generated.
        Run r{h.store["identity.secret"], {}};
        for (int i = 0; i < 32; ++i) r.draws.push_back(h.engine->nextRandom64());
        h.engine.reset();
        return r;
    };
    // Two runs with seed 11 have to agree in full, and seed 12 has to differ in both the secret
    // and the draws.
    const Run first = run(11), again = run(11), other = run(12);
    // Without this check two empty secrets would compare equal and the test would pass without an
    // identity.
    ASSERT_FALSE(first.secret.empty());
    EXPECT_EQ(first.secret, again.secret);
    EXPECT_EQ(first.draws, again.draws);
    EXPECT_NE(first.secret, other.secret);
    EXPECT_NE(first.draws, other.draws);
}

// Goes through the flat functions in the order a host would: create, feed packets and frames, run
// tasks, add addresses, delete. A stored secret makes the address predictable.
TEST(NodeEngineTest, FlatOperationsMapResults) {
    FakeHost h;
    h.store["identity.secret"] = identity(0).toString(true);
    const EngineCallbacks cb = FakeHost::callbacks();
    NodeEngine* e = nullptr;
    ASSERT_EQ(engineNew(&e, T0, &h, &cb), ResultCode::OK);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(engineAddress(e), identity(0).address().toInt());
    sockaddr_storage any{};
    const uint8_t junk[40] = {0};
    // Forty zero bytes off the wire still return OK: a useless datagram is not reported to the
    // host as an error.
    EXPECT_EQ(engineProcessWirePacket(e, T0 + 1, &any, &any, junk, sizeof(junk)), ResultCode::OK);
    EXPECT_EQ(engineProcessLocalFrame(e, T0 + 2, 42, 1, 2, 0x800, 0, junk, sizeof(junk)),
              ResultCode::NETWORK_NOT_FOUND);
    uint64_t deadline = 0;
    EXPECT_EQ(engineRunBackgroundTasks(e, T0 + 3, &deadline), ResultCode::OK);
    EXPECT_GE(deadline, T0 + 3 + 500);
    const sockaddr_storage loop = ip("127.0.0.1", 1).asSockaddrStorage();
    const sockaddr_storage lan = ip("10.0.0.9", 1).asSockaddrStorage();
    EXPECT_EQ(engineAddLocalInterfaceAddress(e, &loop), 0);
    EXPECT_EQ(engineAddLocalInterfaceAddress(e, &lan), 1);
    // The revision starts at -1 because the expected value is 0; starting at 0 would hide a call
    // that never wrote it.
    int major = 0, minor = 0, rev = -1;
    unsigned long features = 0;
    engineVersion(&major, &minor, &rev, &features);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(rev, 0);
    EXPECT_EQ(features, 1u);
    // Every output pointer may be null, so a caller can ask for just the parts it wants.
    engineVersion(nullptr, nullptr, nullptr, nullptr);
    // This engine is owned by the test and not by the host object, so it has to be deleted here,
    // while the host it calls back into still exists.
    engineDelete(e);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace enginetest;

// The host's I/O thread, a worker-like second receiver, the background
// tasks and the queries all enter one engine at once (run under the thread
// sanitizer to see races). Counts are bounded; the check is that it ends
// consistent.
TEST_F(EngineWithRootTest, ConcurrentEntryPointsKeepTheEngineConsistent) {
    fabric.runTasks(T0);
    fabric.pump();
    FakeHost& r = *root;
    const Identity& leaf = identity(0);
    // The key is agreed between the node's identity and the root's, so the root can accept packets
    // made here as coming from the node. The threads only read it.
    uint8_t key[32];
    sharedKey(leaf, identity(1), key);
    auto packet = [&](Opcode op, uint64_t id) {
        Packet p(id, identity(1).address(), leaf.address(), op);
        for (int i = 0; i < 40; ++i) p.append(uint8_t(i));
        p.seal(key, true);
        return p;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = 0; i < 2000; ++i) {
                // Ids do not collide between the two threads: for i = 3 one uses 6 and the other
                // 7. Odd rounds send an echo, which makes 1000 echoes per thread.
                const Packet p = packet(i % 2 ? OP_ECHO : OP_NOP, i * 2 + t);
                r.engine->processWirePacket(T0 + i, r.address, node->address, p.data(), p.size());
            }
        });
    }
    threads.emplace_back([&] {
        for (uint64_t i = 0; i < 200 && !stop; ++i) {
            uint64_t deadline = 0;
            // These times advance by 1000 ms a round while the receivers advance by 1 ms, so the
            // engine is given times that move back and forth between threads.
            r.engine->runBackgroundTasks(T0 + i * 1000, &deadline);
        }
    });
    threads.emplace_back([&] {
        // The first seven rounds run even when the receivers are already
        // done, so every distinct address is added once.
        for (int i = 0; i < 200 && (i < 7 || !stop); ++i) {
            NodeEngine::freeQueryResult(r.engine->queryPeers());
            StatusRecord st;
            r.engine->queryStatus(&st);
            r.engine->addLocalAddress(ip("10.1.0.1", 9993 + i % 7));
        }
    });
    // The two receivers were added first and have a fixed amount of work. Only when both are done
    // is stop set, which lets the task and query loops end early.
    for (int i = 0; i < 2; ++i) threads[i].join();
    stop = true;
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    // i % 7 gives the ports 9993 to 9999, so there are seven distinct entries however many rounds
    // ran.
    EXPECT_EQ(r.engine->localAddresses().size(), 7u);
    EXPECT_TRUE(r.dir().getPeer(leaf.address().toInt()));
    EXPECT_GT(r.takeSent().size(), 900u) << "the echoes were answered";
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace enginetest;

// Both extra peers are known only by identity. The difference is that the network's configuration
// names one of them as a relay with an endpoint, and only that one may be sent a keep-alive.
TEST_F(EngineWithRootTest, PingPassSaysHelloToRelaysOfJoinedNetworksButLeavesIdleLeavesAlone) {
    const Identity& relay = identity(5);
    const Identity& idle = identity(6);
    const uint64_t nwid = (identity(1).address().toInt() << 24) | 3;
    ASSERT_EQ(node->engine->joinNetwork(nwid), ResultCode::OK);
    Dictionary d(publicConfigText(nwid, identity(0).address(), "relayed"));
    d["rl"] = relay.address().toString() + ";10.0.0.5/9993";
    ASSERT_EQ(node->engine->network(nwid)->installConfiguration(d, false), 2);
    for (const Identity* id : {&relay, &idle})
        node->dir().insertPeer(RefPtr<Peer>(new Peer(node->ctx().identity, publicOf(*id))));
    // Discards what joining the network has sent, so the counts below belong to the ping pass.
    node->takeSent();

    uint64_t deadline = 0;
    ASSERT_EQ(node->engine->runBackgroundTasks(T0, &deadline), ResultCode::OK);
    size_t toRelay = 0, toRoot = 0;
    for (const Datagram& d : node->takeSent()) {
        if (d.remote == ip("10.0.0.5", 9993)) ++toRelay;
        if (d.remote == ip("10.0.0.1", 9993)) ++toRoot;
        // Parses the datagram to read its destination, since an idle leaf could also be addressed
        // through the root's endpoint.
        Packet p(d.data.data(), unsigned(d.data.size()));
        EXPECT_NE(p.destination(), idle.address()) << "an idle leaf gets no keep-alive";
    }
    // The relay gets exactly one datagram. For the root only a minimum is checked, as it may
    // receive other traffic in the same pass.
    EXPECT_EQ(toRelay, 1u);
    EXPECT_GE(toRoot, 1u);
}

}  // namespace
}  // namespace kv
