#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "sim/ScenarioSupport.hpp"
#include "sim/harness/Simulation.hpp"

namespace kv {
namespace sim {
namespace {

// A stream leaf0 -> leaf1 while the root restarts, while leaf0's NAT
// forgets its mapping, and then while leaf1 restarts: after each step both
// directions work again within seconds, whatever the other side still
// holds of the old session and paths.
TEST(RestartScenarioTest, ANodeIsReachableWithinSecondsAfterEachStepOfARestartSequence) {
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "leaf1 killed" : "leaf1 restarted in order");
        Simulation sim(SimOptions().roots(1));
        NatBox& nat = sim.addNat("nat0", NatSpec::endpointIndependent());
        SimNode& leaf0 = sim.addLeaf("leaf0", LeafOptions().behind(nat));
        SimNode& leaf1 = sim.addLeaf("leaf1");
        for (SimNode* n : {&leaf0, &leaf1}) n->engine().joinNetwork(SIM_TEST_NWID);
        SIM_ASSERT_UNTIL(sim, 20000, "online", [&] { return leaf0.online() && leaf1.online(); });

        auto from = [](const SimNode& at, const SimNode& sender) {
            return size_t(std::count_if(at.frames().begin(), at.frames().end(),
                                        [&](const DeliveredFrame& f) { return f.sourceMac == macOf(sender); }));
        };
        // leaf1 only answers, as a receiving end does: one frame back for
        // each burst it got.
        uint32_t serial = 0;
        size_t answered = 0;
        sim.every(20, [&] {
            if (leaf0.running()) sendFrame(leaf0, leaf1, uniquePayload(1200, ++serial));
            if (leaf1.running() && from(leaf1, leaf0) > answered) {
                answered = from(leaf1, leaf0);
                sendFrame(leaf1, leaf0, uniquePayload(100, ++serial));
            }
            return true;
        });
        size_t forward0 = 0, back0 = 0;
        auto bothWays = [&] { return from(leaf1, leaf0) > forward0 && from(leaf0, leaf1) > back0; };
        SIM_ASSERT_UNTIL(sim, 60000, "stream both ways", bothWays);
        sim.runFor(30000);

        const struct {
            const char* step;
            std::function<void()> act;
        } steps[] = {
            {"root restart", [&] {
                 sim.root(0).stop();
                 sim.runFor(20000);
                 sim.root(0).start();
             }},
            {"leaf0's NAT rebinding", [&] { nat.flush(); }},
            {"leaf1 restart", [&] {
                 leaf1.stop();
                 // A crash loses what was not saved: the peers and the identities met.
                 if (crash)
                     for (auto i = leaf1.store().begin(); i != leaf1.store().end();)
                         i = (i->first == "peers.save" || i->first.rfind("iddb.d/", 0) == 0) ? leaf1.store().erase(i) : std::next(i);
                 sim.runFor(3000);
                 answered = 0;
                 leaf1.start();
                 leaf1.engine().joinNetwork(SIM_TEST_NWID);
             }},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.step);
            s.act();
            const uint64_t at = sim.now();
            sim.runFor(100);  // what was on the way before does not count
            forward0 = from(leaf1, leaf0);
            back0 = from(leaf0, leaf1);
            SIM_ASSERT_UNTIL(sim, 5000, std::string("both ways after ") + s.step, bothWays);
            std::printf("%s%s: both ways again after %llu ms\n", crash ? "[crash] " : "", s.step,
                        (unsigned long long)(sim.now() - at));
            sim.runFor(30000);
        }
    }
}

}  // namespace
}  // namespace sim
}  // namespace kv
