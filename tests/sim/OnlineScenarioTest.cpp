#include <chrono>

#include "sim/harness/SimAssert.hpp"
#include "sim/harness/SimIdentities.hpp"

namespace kv {
namespace sim {
namespace {

TEST(OnlineScenarioTest, RootsAndLeavesComeOnline) {
    Simulation sim(SimOptions().roots(2));
    SimNode& a = sim.addLeaf("a");
    NatBox& nat = sim.addNat("nat", NatSpec::endpointIndependent());
    SimNode& b = sim.addLeaf("b", LeafOptions().behind(nat));
    SIM_ASSERT_UNTIL(sim, 1000, "roots online", [&] { return sim.root(0).online() && sim.root(1).online(); });
    SIM_ASSERT_UNTIL(sim, 10000, "leaves online", [&] { return a.online() && b.online(); });
    printf("online at %llu\n", (unsigned long long)(sim.now() - SIM_EPOCH_MS));
    EXPECT_EQ(1u, a.countEvents(EngineEvent::ONLINE));
    EXPECT_TRUE(a.hasActivePathTo(sim.root(0).address()));
    std::printf("%s", sim.dumpDatagrams(30).c_str());
}

}  // namespace
}  // namespace sim
}  // namespace kv
