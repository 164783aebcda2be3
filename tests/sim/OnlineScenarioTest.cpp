#include <algorithm>

#include "sim/ScenarioSupport.hpp"

namespace kv {
namespace sim {
namespace {

uint64_t lastEventAt(const SimNode& n, EngineEvent e) {
    uint64_t t = 0;
    for (const RecordedEvent& r : n.events())
        if (r.event == e) t = r.at;
    return t;
}

// Roots are online from their first background pass; a leaf (public or
// behind a NAT) as soon as a root answers its first HELLO. Once every root falls silent a leaf goes
// OFFLINE at the first ping pass 249.5 s after it last heard one, and
// ONLINE again when a root is back.
TEST(OnlineScenarioTest, RootsAndLeavesComeOnlineAndGoOfflineWhenRootsFallSilent) {
    Simulation sim(SimOptions().roots(2));
    SimNode& a = sim.addLeaf("a");
    NatBox& nat = sim.addNat("nat", NatSpec::endpointIndependent());
    SimNode& b = sim.addLeaf("b", LeafOptions().behind(nat));
    const uint64_t start = sim.now();
    for (SimNode* n : {&a, &b}) {
        ASSERT_FALSE(n->events().empty());
        EXPECT_EQ(EngineEvent::UP, n->events().front().event);
    }
    SIM_ASSERT_UNTIL(sim, 100, "roots online", [&] { return sim.root(0).online() && sim.root(1).online(); });
    SIM_ASSERT_UNTIL(sim, 500, "leaves online", [&] { return a.online() && b.online(); });
    EXPECT_LE(sim.now(), start + 100) << "within a round trip or two of the roots";
    // A root confirms a leaf's path by the OK to its own HELLO, a round
    // trip after answering it.
    sim.runFor(1000);
    for (SimNode* n : {&a, &b}) {
        SCOPED_TRACE(n->hostName());
        EXPECT_EQ(1u, n->countEvents(EngineEvent::ONLINE));
        EXPECT_EQ(0u, n->countEvents(EngineEvent::OFFLINE));
        for (unsigned r = 0; r < sim.rootCount(); ++r) {
            EXPECT_TRUE(n->hasActivePathTo(sim.root(r).address()));
            EXPECT_EQ(int(PeerRole::ROOT), n->peer(sim.root(r).address()).role);
        }
        EXPECT_GT(n->peer(sim.root(0).address()).latency, 0u);
    }
    // The NATed leaf's path to a root is its NAT's outside address as the
    // root sees it.
    const PeerRecord seen = sim.root(0).peer(b.address());
    ASSERT_GE(seen.pathCount, 1u);
    EXPECT_TRUE(InetAddress(seen.paths[0].address).ipsEqual(nat.external()));

    // Stay online for an hour of quiet: keep-alives alone hold it.
    sim.runFor(3600 * 1000);
    EXPECT_TRUE(a.online() && b.online());
    EXPECT_EQ(0u, a.countEvents(EngineEvent::OFFLINE));

    const uint64_t silentFrom = sim.now();
    sim.root(0).stop();
    sim.root(1).stop();
    SIM_ASSERT_UNTIL(sim, 300000, "leaves offline", [&] { return !a.online() && !b.online(); });
    for (SimNode* n : {&a, &b}) {
        SCOPED_TRACE(n->hostName());
        EXPECT_EQ(1u, n->countEvents(EngineEvent::OFFLINE));
        const uint64_t at = lastEventAt(*n, EngineEvent::OFFLINE);
        // Last heard from a root at most ~60 s before they stopped.
        EXPECT_GE(at, silentFrom + 249500 - 60000);
        EXPECT_LE(at, silentFrom + 249500 + 9500);
    }
    sim.root(1).start();
    SIM_ASSERT_UNTIL(sim, 30000, "leaves online again", [&] { return a.online() && b.online(); });
    EXPECT_EQ(2u, a.countEvents(EngineEvent::ONLINE));
}

}  // namespace
}  // namespace sim
}  // namespace kv
