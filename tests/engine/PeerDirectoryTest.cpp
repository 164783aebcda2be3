/*
 * Tests the peer table of a running engine: lookups that fall back to stored identities, the
 * choice of a root, expiry, and what is saved and loaded again across a restart. This node is
 * identity 0 on a test host with a store in memory. "world" and "peers.save" are read at start-up,
 * so a test must put them in the store before start(), while cached identities are read on lookup
 * and can be added later. The host's clock is set by hand, and the table takes its last-use times
 * from it.
 */
#include "engine/PeerDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "engine/DefaultWorld.hpp"
#include "engine/PeerTestHost.hpp"

namespace kv {
namespace {

using namespace peertest;

// Has to differ from the built-in World's id; the start-up test relies on that to tell a foreign
// World from an older or newer edition of the built-in one.
constexpr uint64_t TEST_WORLD_ID = 0x00000000cafef00dULL;

std::string cacheName(const Identity& id) {
    char name[32];
    // The name has ten hex digits with leading zeros kept, so address 0x0102030405 becomes
    // "iddb.d/0102030405".
    std::snprintf(name, sizeof(name), "iddb.d/%.10llx", (unsigned long long)id.address().toInt());
    return name;
}

// This node is identity 0. Roots, when a test World is used, are 3..6.
class PeerDirectoryTest : public ::testing::Test {
protected:
    // The World must be in the store before start(). With nullptr the store stays empty and the
    // node falls back to the built-in World.
    void startWith(const World* w) {
        host.reset();
        if (w) host.put("world", worldBytes(*w));
        host.start(identity(0));
    }
    void SetUp() override { startWith(nullptr); }
    // Makes a new object on each call and does not insert it, so a test can tell which of two
    // peers with the same identity was kept.
    RefPtr<Peer> newPeer(unsigned i) { return RefPtr<Peer>(new Peer(host.ctx().identity, publicOf(identity(i)))); }
    // lastReceiveTime is set by any accepted packet, relayed ones too.
    void heard(const RefPtr<Peer>& p, uint64_t t) {
        host.setNow(t);
        p->noteReceived(host.ctx(), InetAddress(), ip("127.0.0.1", 1), 1, OP_NOP);
    }

    TestHost host;
};

TEST_F(PeerDirectoryTest, GetPeerFallsBackToTheIdentityCache) {
    PeerDirectory& dir = host.dir();
    const uint64_t a1 = identity(1).address().toInt();
    EXPECT_FALSE(dir.getPeer(a1)) << "unknown and not cached";
    EXPECT_FALSE(dir.getPeer(identity(0).address().toInt())) << "own address";
    EXPECT_FALSE(dir.getPeer(0));

    // The same address was looked up in vain above, so this also shows that a miss is not
    // remembered.
    host.put(cacheName(identity(1)), publicOf(identity(1)).toString(false));
    host.setNow(T0 + 5);
    const RefPtr<Peer> p = dir.getPeer(a1);
    ASSERT_TRUE(p);
    EXPECT_EQ(publicOf(identity(1)), p->identity());
    EXPECT_EQ(T0 + 5, p->lastUseTime());
    host.setNow(T0 + 6);
    EXPECT_EQ(p, dir.getPeer(a1)) << "now from the table";
    EXPECT_EQ(T0 + 6, p->lastUseTime());

    struct Row {
        const char* label;
        std::string text;
    } rows[] = {
        {"not an identity", "garbage"},
        {"empty", ""},
        {"names another node", publicOf(identity(3)).toString(false)},
    };
    // An entry must parse and must name the address that was asked for. No row may leave a peer in
    // the table, or the next row would find it there.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        host.put(cacheName(identity(2)), r.text);
        EXPECT_FALSE(dir.getPeer(identity(2).address().toInt()));
        EXPECT_FALSE(dir.lookupIdentity(identity(2).address().toInt()));
    }
}

TEST_F(PeerDirectoryTest, InsertKeepsTheFirstAndAlwaysRewritesTheCache) {
    PeerDirectory& dir = host.dir();
    const RefPtr<Peer> first = newPeer(1), second = newPeer(1);
    host.setNow(T0 + 1);
    EXPECT_EQ(first, dir.insertPeer(first));
    EXPECT_EQ(publicOf(identity(1)).toString(false), host.get(cacheName(identity(1))));
    // A cached identity is public and is stored without the secure mark, unlike "peers.save".
    EXPECT_EQ(0, host.storeSecure[cacheName(identity(1))]);

    // Blanking the entry makes the second write visible: the cache is rewritten even though the
    // table keeps `first` and does not take `second`.
    host.put(cacheName(identity(1)), "");
    host.setNow(T0 + 2);
    EXPECT_EQ(first, dir.insertPeer(second));
    EXPECT_EQ(first, dir.getPeer(identity(1).address().toInt()));
    EXPECT_EQ(publicOf(identity(1)).toString(false), host.get(cacheName(identity(1))));
    EXPECT_EQ(T0 + 2, first->lastUseTime());

    EXPECT_FALSE(dir.insertPeer(newPeer(0))) << "never this node itself";
    EXPECT_FALSE(dir.getPeer(identity(0).address().toInt()));
}

TEST_F(PeerDirectoryTest, ConcurrentCreationsAgreeOnOnePeer) {
    PeerDirectory& dir = host.dir();
    host.put(cacheName(identity(2)), publicOf(identity(2)).toString(false));
    const uint64_t a = identity(2).address().toInt();
    std::vector<RefPtr<Peer>> got(8);
    std::vector<std::thread> threads;
    // Odd threads look the peer up through the cache, even ones insert an object of their own.
    // Whoever comes first, all eight must end up with the same pointer. Each thread writes only
    // its own element of a vector sized beforehand, so the results need no lock.
    for (unsigned i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = (i % 2) ? dir.getPeer(a) : dir.insertPeer(newPeer(2)); });
    for (auto& t : threads) t.join();
    const RefPtr<Peer> kept = dir.getPeer(a);
    for (const auto& g : got) EXPECT_EQ(kept, g);
}

TEST_F(PeerDirectoryTest, LookupIdentityFromTableOrCache) {
    PeerDirectory& dir = host.dir();
    dir.insertPeer(newPeer(1));
    EXPECT_EQ(publicOf(identity(1)), dir.lookupIdentity(identity(1).address().toInt()));
    host.put(cacheName(identity(2)), publicOf(identity(2)).toString(false));
    EXPECT_EQ(publicOf(identity(2)), dir.lookupIdentity(identity(2).address().toInt()));
    // The table holds peer 1 and the four built-in roots: 5 - 1 - 4 = 0, so looking up identity 2
    // added nothing.
    EXPECT_EQ(0u, dir.peerCount() - 1 - dir.rootPeers().size()) << "a lookup creates no peer";
    EXPECT_FALSE(dir.lookupIdentity(identity(9).address().toInt()));
}

TEST_F(PeerDirectoryTest, BuiltInWorldInstalledWithItsRoots) {
    PeerDirectory& dir = host.dir();
    const World built = builtInWorld();
    EXPECT_EQ(built, dir.world());
    ASSERT_EQ(4u, dir.rootAddresses().size());
    ASSERT_EQ(4u, dir.rootPeers().size());
    for (unsigned i = 0; i < 4; ++i) {
        // The addresses follow the order of the roots in the World.
        EXPECT_EQ(built.roots()[i].identity.address().toInt(), dir.rootAddresses()[i]);
        EXPECT_EQ(dir.rootPeers()[i], dir.getPeer(dir.rootAddresses()[i])) << "roots are in the table";
        EXPECT_FALSE(host.has("iddb.d/" + built.roots()[i].identity.address().toString())) << "roots not cached";
    }
    EXPECT_FALSE(dir.selfIsRoot());
}

TEST_F(PeerDirectoryTest, BestRootByScoreWithTiesToTheLater) {
    const World w = makeWorld(TEST_WORLD_ID, 1, {3, 4, 5, 6}, identity(7));
    const uint64_t now = T0 + 10000000;
    // Two rows need arithmetic. In the tie, roots 1 and 3 share latency 10, and ages of 1000 and
    // 5000 ms fall in the same step, so the later wins. In the step row, 61,000 ms is one full
    // step and 60,999 none, so root 0 with latency 10 loses to root 1 with 19. A latency of 0
    // means unknown and ranks behind 65,534.
    struct Row {
        const char* label;
        int64_t age[4];        // since last receive; -1: never heard
        unsigned latency[4];
        unsigned expected;
    } rows[] = {
        {"all silent: the last", {-1, -1, -1, -1}, {10, 10, 10, 10}, 3},
        {"only one heard", {-1, 1000, -1, -1}, {0, 0, 0, 0}, 1},
        {"heard 249,499 ms ago beats silent", {249499, -1, -1, -1}, {10, 10, 10, 10}, 0},
        {"heard 249,500 ms ago is silent", {249500, -1, -1, -1}, {10, 10, 10, 10}, 3},
        {"equal latency and age: the later", {1000, 1000, 5000, 5000}, {20, 10, 30, 10}, 3},
        {"lower latency", {1000, 1000, 1000, 1000}, {40, 10, 30, 20}, 1},
        {"age steps of 61,000 ms", {61000, 60999, -1, -1}, {10, 19, 0, 0}, 1},
        {"unknown latency counts 65,535", {1000, 1000, -1, -1}, {0, 65534, 0, 0}, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // A fresh engine for each row, since receive times and latencies would otherwise carry
        // over.
        startWith(&w);
        const auto roots = host.dir().rootPeers();
        ASSERT_EQ(4u, roots.size());
        for (unsigned i = 0; i < 4; ++i) {
            if (r.age[i] >= 0) heard(roots[i], now - uint64_t(r.age[i]));
            roots[i]->setLatency(r.latency[i]);
        }
        // heard() has set the clock back to each root's receive time, so it must return to `now`
        // before ages are judged.
        host.setNow(now);
        const RefPtr<Peer> best = host.dir().selectBestRoot(nullptr, 0, false);
        EXPECT_EQ(roots[r.expected], best);
        // Being chosen counts as a use of the root.
        EXPECT_EQ(now, best->lastUseTime());
    }
}

TEST_F(PeerDirectoryTest, BestRootAvoidListStrictAndNot) {
    const World w = makeWorld(TEST_WORLD_ID, 1, {3, 4, 5}, identity(7));
    startWith(&w);
    const auto roots = host.dir().rootPeers();
    const uint64_t now = T0 + 1000000;
    for (unsigned i = 0; i < 3; ++i) {
        heard(roots[i], now - 1000);
        roots[i]->setLatency(10 * (i + 1));  // root 3 best, then 4, then 5
    }
    host.setNow(now);
    const uint64_t r0 = identity(3).address().toInt(), r1 = identity(4).address().toInt(),
                   r2 = identity(5).address().toInt();
    const uint64_t avoidFirst[] = {r0}, avoidAll[] = {r2, r0, r1}, avoidOther[] = {identity(9).address().toInt()};
    struct Row {
        const char* label;
        const uint64_t* avoid;
        unsigned n;
        bool strict;
        int expected;  // root index, -1 for none
    } rows[] = {
        {"no list", nullptr, 0, false, 0},
        {"best avoided", avoidFirst, 1, false, 1},
        {"best avoided, strict", avoidFirst, 1, true, 1},
        {"all avoided: best overall", avoidAll, 3, false, 0},
        {"all avoided, strict: none", avoidAll, 3, true, -1},
        {"unrelated address avoided", avoidOther, 1, true, 0},
    };
    // Without `strict` the list is only a preference: if it covers all roots, the best one is
    // returned anyway. With `strict` the result is then null. The order of the list does not
    // matter, as the shuffled avoidAll shows.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const RefPtr<Peer> got = host.dir().selectBestRoot(r.avoid, r.n, r.strict);
        if (r.expected < 0)
            EXPECT_FALSE(got);
        else
            EXPECT_EQ(roots[unsigned(r.expected)], got);
    }
}

TEST_F(PeerDirectoryTest, RootPicksTheNextLiveRootAfterItself) {
    // This node (identity 0) is the second of four roots.
    const World w = makeWorld(TEST_WORLD_ID, 1, {3, 0, 4, 5}, identity(7));
    startWith(&w);
    PeerDirectory& dir = host.dir();
    ASSERT_TRUE(dir.selfIsRoot());
    // This node is listed among the root addresses but has no Peer for itself.
    ASSERT_EQ(3u, dir.rootPeers().size());
    EXPECT_EQ(4u, dir.rootAddresses().size());
    const uint64_t now = T0 + 1000000;
    const uint64_t avoid[] = {identity(4).address().toInt()};
    EXPECT_FALSE(dir.selectBestRoot(nullptr, 0, false)) << "no root has a live path";

    auto givePath = [&](unsigned who, uint64_t age) {
        const RefPtr<Peer> p = dir.getPeer(identity(who).address().toInt());
        host.setNow(now - age);
        // A direct OK, unlike the relayed NOP in heard(), gives the peer a path, which a root must
        // have to be chosen here. The clock is left at the receive time, so callers set it to
        // `now` again before choosing.
        p->noteReceived(host.ctx(), InetAddress(), ip("127.0.0.1", 40000 + who), 0, OP_OK);
        return p;
    };
    const RefPtr<Peer> r3 = givePath(3, 1000);
    // An age equal to the window no longer counts as alive. The search after this node therefore
    // passes 4, which has no path, and 5, and comes round to 3.
    const RefPtr<Peer> r5 = givePath(5, PATH_ALIVE_WINDOW);  // just stale
    host.setNow(now);
    EXPECT_EQ(r3, dir.selectBestRoot(nullptr, 0, false)) << "wraps past the end to the first";
    const RefPtr<Peer> r4 = givePath(4, 10);
    host.setNow(now);
    EXPECT_EQ(r4, dir.selectBestRoot(avoid, 1, true)) << "the avoid list is not consulted";
    (void)r5;
}

TEST_F(PeerDirectoryTest, PeersSaveRoundTripSkipsRootsAndSelf) {
    {
        PeerDirectory& dir = host.dir();
        const RefPtr<Peer> p1 = dir.insertPeer(newPeer(1));
        dir.insertPeer(newPeer(2));
        host.setNow(T0 + 10);
        p1->noteReceived(host.ctx(), InetAddress(), ip("198.51.100.7", 9993), 0, OP_OK);
    }
    // Stopping writes the peers out. The block above has ended, so the test no longer holds a
    // reference to peer 1 or its directory.
    host.stop();
    ASSERT_TRUE(host.has("peers.save"));
    EXPECT_EQ(1, host.storeSecure["peers.save"]);
    const std::string saved = host.get("peers.save");

    // Count the records: roots are left out.
    unsigned records = 0;
    for (size_t pos = 0; pos + 4 <= saved.size(); ++records) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(saved.data()) + pos;
        // A record is a four-byte big-endian length and then its body; 00 00 01 00 would move the
        // position on by 4 + 256.
        pos += 4 + ((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
    }
    EXPECT_EQ(2u, records);

    host.start(identity(0), T0 + 20);
    EXPECT_FALSE(host.has("peers.save")) << "deleted as soon as read";
    const RefPtr<Peer> back = host.dir().getPeer(identity(1).address().toInt());
    ASSERT_TRUE(back);
    EXPECT_TRUE(host.dir().getPeer(identity(2).address().toInt()));
    // The path list may be read only under the peer's lock, held here to the end of the test. The
    // path shows that the peer came from "peers.save", as a cached identity carries none.
    Mutex::Lock l(back->pathLock());
    ASSERT_EQ(1u, back->pathCount());
    EXPECT_EQ(ip("198.51.100.7", 9993), back->path(0)->address);
}

// Builds a "peers.save" body from the records of the given identities.
std::string recordsOf(const std::vector<unsigned>& who, uint64_t lastUse) {
    std::string out;
    for (unsigned i : who) {
        // Identity 0 may be in the list as well; that gives the record of this node itself, which
        // loading has to skip.
        const RefPtr<Peer> p(new Peer(identity(0), publicOf(identity(i))));
        p->setLastUseTime(lastUse);
        auto b = std::make_unique<PeerRecordBuffer>();
        p->serialize(*b);
        out.append(reinterpret_cast<const char*>(b->data()), b->size());
    }
    return out;
}

TEST_F(PeerDirectoryTest, DamagedPeersSaveKeepsWhatCameBefore) {
    const std::string two = recordsOf({1, 2}, T0);
    std::string badVersion = recordsOf({1}, T0) + recordsOf({2}, T0);
    // Both records have the same length, so the second starts at half the size; 4 skips its length
    // field and lands on the version byte.
    badVersion[two.size() / 2 + 4] = 1;  // the second record's version
    // Loading stops at the first bad record and keeps those before it. The prefix 00 10 00 00
    // reads as a length of 1,048,576, so the good records behind it are never reached. That string
    // needs its explicit size because the literal contains zero bytes.
    struct Row {
        const char* label;
        std::string content;
        bool has1, has2;
    } rows[] = {
        {"intact", two, true, true},
        {"own address skipped", recordsOf({1, 0, 2}, T0), true, true},
        {"second truncated", two.substr(0, two.size() - 1), true, false},
        {"second of unknown version", badVersion, true, false},
        {"length beyond 1 MiB", std::string("\x00\x10\x00\x00", 4) + two, false, false},
        {"three bytes", "abc", false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // This also clears the cached identities, through which getPeer() would otherwise find
        // peers 1 and 2 whatever "peers.save" holds.
        host.reset();
        host.put("peers.save", r.content);
        host.start(identity(0), T0 + 1);
        EXPECT_FALSE(host.has("peers.save"));
        EXPECT_EQ(r.has1, bool(host.dir().getPeer(identity(1).address().toInt())));
        EXPECT_EQ(r.has2, bool(host.dir().getPeer(identity(2).address().toInt())));
        EXPECT_FALSE(host.dir().getPeer(identity(0).address().toInt()));
    }
}

TEST_F(PeerDirectoryTest, ExpiryAtSixHundredSecondsSparesRoots) {
    const World w = makeWorld(TEST_WORLD_ID, 1, {3}, identity(7));
    startWith(&w);
    PeerDirectory& dir = host.dir();
    host.setNow(T0);
    const RefPtr<Peer> old = dir.insertPeer(newPeer(1));
    host.setNow(T0 + 1);
    dir.insertPeer(newPeer(2));
    const size_t before = dir.peerCount();
    ASSERT_EQ(3u, before);
    // Peer 1 was last used at T0 and is exactly at the limit, which is enough to expire it. Peer 2
    // is one millisecond younger and stays.
    dir.expirePeers(T0 + PEER_EXPIRE_UNUSED_AFTER);
    EXPECT_EQ(2u, dir.peerCount());
    // The one reference left is `old` itself.
    EXPECT_EQ(1, old->refCount()) << "the directory let go of it";
    dir.expirePeers(T0 + 100 * PEER_EXPIRE_UNUSED_AFTER);
    EXPECT_EQ(1u, dir.peerCount());
    EXPECT_EQ(dir.rootPeers()[0], dir.peersSnapshot()[0].second) << "the root stays";
}

TEST_F(PeerDirectoryTest, StoredWorldChoiceAtStartUp) {
    const World built = builtInWorld();
    const World other = makeWorld(TEST_WORLD_ID, 1, {3}, identity(7));
    const World olderBuiltIn = World::make(built.id(), built.timestamp() - 1, built.updateSigningKey(),
                                           built.roots(), identity(7));
    const World newerBuiltIn = World::make(built.id(), built.timestamp() + 1, built.updateSigningKey(),
                                           built.roots(), identity(7));
    // A stored World with another id wins whatever its timestamp; with the same id it must be
    // newer than the built-in one. One that loses or cannot be parsed is removed from the store,
    // and the built-in World is not written there in its place.
    struct Row {
        const char* label;
        std::string stored;
        World expected;
        bool storedKept;
    } rows[] = {
        {"none", "", built, false},
        {"other id, even if older", worldBytes(other), other, true},
        {"same id, older", worldBytes(olderBuiltIn), built, false},
        {"same id, newer", worldBytes(newerBuiltIn), newerBuiltIn, true},
        {"malformed", "\x02garbage", built, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        host.reset();
        if (!r.stored.empty()) host.put("world", r.stored);
        host.start(identity(0));
        EXPECT_EQ(r.expected, host.dir().world());
        EXPECT_EQ(r.storedKept, host.has("world"));
    }
}

}  // namespace
}  // namespace kv
