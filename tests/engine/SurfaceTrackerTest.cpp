/*
 * Checks how a node reacts when others report the address they see it under. The fixture gives
 * peers paths of private and global scope, then feeds reports to the tracker with a controlled
 * clock. A differing address from the same reporter over the same path, within an hour, counts as
 * a move: paths of that scope are dropped after a HELLO, and peers with recent traffic get an
 * OP_NOP. The tests judge this by the peers' remaining paths, the sent packets and the tracker's
 * entry count.
 */
#include "MulticastHubFixture.hpp"
#include "engine/SurfaceTracker.hpp"

namespace kv {
namespace mctest {
namespace {

InetAddress ip(const char* text, unsigned port = 9993) { return InetAddress::fromIpString(text, port); }

// Peer 2 is reached on a PRIVATE path, peer 3 on a GLOBAL one, peer 4 on
// both; the root is on loopback. The tracker then hears reports about this
// node's surface.
class SurfaceTrackerTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The tests depend on these two addresses falling into different scopes, so a change in
        // the classification stops the setup here and not in some later check.
        ASSERT_EQ(ip("10.9.9.2").addressScope(), IP_SCOPE_PRIVATE);
        ASSERT_EQ(ip("203.0.113.3").addressScope(), IP_SCOPE_GLOBAL);
        learn(2, ip("10.9.9.2"));
        learn(3, ip("203.0.113.3"));
        learn(4, ip("10.9.9.4"));
        learn(4, ip("203.0.113.4"));
        learn(ROOT, pathOf(ROOT));
        forget();
    }
    RefPtr<Peer> learn(unsigned i, const InetAddress& at) {
        RefPtr<Peer> p = ctx().peerDirectory->getPeer(addressOf(i).toInt());
        // A peer that already exists is reused, so a second call with another address adds a path
        // to it, as with peer 4. The identity goes through its public text form, so the peer is
        // created without the private key.
        if (!p) p = ctx().peerDirectory->insertPeer(RefPtr<Peer>(new Peer(ctx().identity, Identity(identity(i).toString(false)))));
        p->noteReceived(ctx(), InetAddress(), at, 0, OP_OK);
        return p;
    }
    std::vector<InetAddress> pathsOf(unsigned i) {
        RefPtr<Peer> p = ctx().peerDirectory->getPeer(addressOf(i).toInt());
        std::vector<InetAddress> out;
        // The path list is read under the peer's own lock, and addresses are returned, so callers
        // need no lock to compare them. The peer must have been learned before, as a null result
        // is not handled.
        Mutex::Lock l(p->pathLock());
        for (unsigned n = 0; n < p->pathCount(); ++n) out.push_back(p->path(n)->address);
        return out;
    }
    // Looks at the physical destination. A relayed packet counts for the relay's address here,
    // while opcodesFor() counts it for the final receiver.
    bool sentTo(const InetAddress& remote) const {
        for (const auto& d : host_.sent)
            if (d.remote == remote) return true;
        return false;
    }
    // Opcodes of the packets sent to identity i by any path (relayed too).
    std::vector<Opcode> opcodesFor(unsigned i) const {
        uint8_t key[32];
        EXPECT_TRUE(identity(i).agree(Identity(identity(0).toString(false)), key, 32));
        std::vector<Opcode> out;
        for (const auto& d : host_.sent) {
            if (d.data.size() < PACKET_MIN_LENGTH) continue;
            Packet p(d.data.data(), unsigned(d.data.size()));
            // Fragments are skipped first because they lack the full packet header that the later
            // checks read. Unsealing works on the local packet, so host_.sent can be searched
            // again for another peer.
            if (p[13] == FRAGMENT_INDICATOR || p.destination() != addressOf(i) || !p.unseal(key)) continue;
            out.push_back(p.opcode());
        }
        return out;
    }
    void report(unsigned reporter, const InetAddress& on, const InetAddress& seen, bool trusted, uint64_t at) {
        // The fixture's clock and the tracker are given the same time, so whatever the report sets
        // off runs at the moment of the report.
        setNow(at);
        ctx().surfaceTracker->reportSurface(addressOf(reporter), on, seen, trusted, at);
    }
};

TEST_F(SurfaceTrackerTest, WhenReportsMeanTheSurfaceMoved) {
    struct Report {
        unsigned reporter;
        const char* on;
        const char* seen;
        unsigned port;
        bool trusted;
        uint64_t at;  // ms after T0
    };
    struct Case {
        const char* label;
        std::vector<Report> reports;
        bool privateReset, globalReset;
    };
    const Case cases[] = {
        {"first report never resets", {{1, "10.0.0.1", "10.1.1.1", 4000, false, 0}}, false, false},
        {"same IP, other port", {{1, "10.0.0.1", "10.1.1.1", 4000, false, 0}, {1, "10.0.0.1", "10.1.1.1", 4001, false, 1000}},
         false, false},
        {"other IP within the hour",
         {{1, "10.0.0.1", "10.1.1.1", 4000, false, 0}, {1, "10.0.0.1", "10.1.1.2", 4000, false, 3599999}}, true, false},
        {"other IP an hour later",
         {{1, "10.0.0.1", "10.1.1.1", 4000, false, 0}, {1, "10.0.0.1", "10.1.1.2", 4000, false, 3600000}}, false, false},
        {"private address seen over a global path",
         {{1, "203.0.113.1", "10.1.1.1", 4000, true, 0}, {1, "203.0.113.1", "10.1.1.2", 4000, true, 1000}}, false, false},
        {"global address from a node that is not a root",
         {{1, "203.0.113.1", "198.51.100.1", 4000, false, 0}, {1, "203.0.113.1", "198.51.100.2", 4000, false, 1000}},
         false, false},
        {"global address from a root",
         {{ROOT, "203.0.113.1", "198.51.100.1", 4000, true, 0}, {ROOT, "203.0.113.1", "198.51.100.2", 4000, true, 1000}},
         false, true},
        {"another reporter's view is its own first report",
         {{1, "10.0.0.1", "10.1.1.1", 4000, false, 0}, {5, "10.0.0.5", "10.1.1.2", 4000, false, 1000}}, false, false},
        {"same reporter over another path is another entry",
         {{1, "10.0.0.1", "10.1.1.1", 4000, false, 0}, {1, "10.0.0.9", "10.1.1.2", 4000, false, 1000}}, false, false},
        {"loopback reports are ignored",
         {{1, "127.0.0.2", "127.0.0.1", 4000, false, 0}, {1, "127.0.0.2", "127.0.0.3", 4000, false, 1000}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case needs fresh paths and an empty tracker, so the fixture is taken down and
        // rebuilt by hand. The framework's own SetUp before the test and TearDown after it keep
        // the calls paired.
        TearDown();
        SetUp();
        // The times mark the edge of the hour: a changed address 3,599,999 ms after the first
        // report is a move, while at 3,600,000 ms the old entry no longer counts.
        for (const Report& r : c.reports) report(r.reporter, ip(r.on), ip(r.seen, r.port), r.trusted, T0 + r.at);
        EXPECT_EQ(pathsOf(2).empty(), c.privateReset);
        EXPECT_EQ(pathsOf(3).empty(), c.globalReset);
        // Peer 4 has one path in each scope, so a reset of either scope leaves one path and no
        // reset leaves two.
        EXPECT_EQ(pathsOf(4).size(), 1u + !(c.privateReset || c.globalReset));
    }
}

TEST_F(SurfaceTrackerTest, ChangeDropsThatScopeOnlyAndNudgesPeersWithTraffic) {
    ctx().peerDirectory->getPeer(addressOf(2).toInt())->setLastUnicastFrame(T0 + 500);
    // At the change, T0 + 1000, peer 4's last frame is 249,500 ms old and peer 2's is 500 ms old.
    ctx().peerDirectory->getPeer(addressOf(4).toInt())->setLastMulticastFrame(T0 + 1000 - 249500);  // too old
    report(1, ip("10.0.0.1"), ip("10.1.1.1"), false, T0);
    report(1, ip("10.0.0.1"), ip("10.1.1.2"), false, T0 + 1000);

    // Each dropped path got a HELLO before it went.
    EXPECT_TRUE(sentTo(ip("10.9.9.2")));
    EXPECT_TRUE(sentTo(ip("10.9.9.4")));
    EXPECT_FALSE(sentTo(ip("203.0.113.3")));
    EXPECT_TRUE(pathsOf(2).empty());
    EXPECT_EQ(pathsOf(3), std::vector<InetAddress>{ip("203.0.113.3")});
    EXPECT_EQ(pathsOf(4), std::vector<InetAddress>{ip("203.0.113.4")});

    // Peer 2 had a frame half a second ago: an OP_NOP goes to it (through
    // the root, its only path being gone). Peer 4's traffic is too old.
    const std::vector<Opcode> to2 = opcodesFor(2);
    EXPECT_EQ(std::count(to2.begin(), to2.end(), OP_NOP), 1);
    const std::vector<Opcode> to4 = opcodesFor(4);
    EXPECT_EQ(std::count(to4.begin(), to4.end(), OP_NOP), 0);
    EXPECT_EQ(opcodesFor(3).size(), 0u);
}

TEST_F(SurfaceTrackerTest, ChangeForgetsOtherPathsOfTheScope) {
    report(1, ip("10.0.0.1"), ip("10.1.1.1"), false, T0);
    report(5, ip("10.0.0.5"), ip("10.1.1.1"), false, T0);
    report(5, ip("10.0.0.1"), ip("10.1.1.1"), false, T0);        // same path as the change: kept
    report(ROOT, ip("203.0.113.1"), ip("198.51.100.1"), true, T0);  // other scope: kept
    EXPECT_EQ(ctx().surfaceTracker->entryCount(), 4u);
    report(1, ip("10.0.0.1"), ip("10.1.1.2"), false, T0 + 1000);
    EXPECT_EQ(ctx().surfaceTracker->entryCount(), 3u);

    // Reporter 5 over 10.0.0.5 starts afresh: its differing view resets nothing.
    learn(2, ip("10.9.9.2"));
    report(5, ip("10.0.0.5"), ip("10.1.1.7"), false, T0 + 2000);
    EXPECT_EQ(pathsOf(2).size(), 1u);
    // Over the path of the change it still knows the old surface.
    report(5, ip("10.0.0.1"), ip("10.1.1.7"), false, T0 + 3000);
    EXPECT_TRUE(pathsOf(2).empty());
}

TEST_F(SurfaceTrackerTest, EntriesExpireAfterAnHour) {
    report(1, ip("10.0.0.1"), ip("10.1.1.1"), false, T0);
    report(5, ip("10.0.0.5"), ip("10.1.1.1"), false, T0 + 1);
    // The first entry is exactly 3,600,000 ms old and goes, while the second is one millisecond
    // younger and stays until the next call.
    ctx().surfaceTracker->expireSurfaces(T0 + 3600000);
    EXPECT_EQ(ctx().surfaceTracker->entryCount(), 1u);
    ctx().surfaceTracker->expireSurfaces(T0 + 3600001);
    EXPECT_EQ(ctx().surfaceTracker->entryCount(), 0u);
}

}  // namespace
}  // namespace mctest
}  // namespace kv
