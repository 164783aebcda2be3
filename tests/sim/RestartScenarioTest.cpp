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

// A node that restarts finds the others again only by broadcast ARP, which
// reaches the members whose subscriptions it or a root holds. The restarted
// node has lost them, and so has a root that restarted earlier; both read
// their peers back from disk and keep using the saved paths, so each must
// still exchange a HELLO with the peers it hears from, and the members must
// announce their subscriptions again then, not minutes later.
TEST(RestartScenarioTest, ARestartedNodeResolvesAPeerByArpAfterTheRootRestarted) {
    const struct {
        const char* name;
        uint64_t rootDownMs;  // 0: the root keeps running
        bool rebind;          // leaf0's NAT forgets its mapping before leaf1 restarts
    } cases[] = {
        {"root kept running", 0, false},
        {"root restarted at once, then leaf0 rebound", 500, true},
        {"root down for 20 s", 20000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Simulation sim(SimOptions().roots(1));
        NatBox& nat = sim.addNat("nat0", NatSpec::endpointIndependent());
        SimNode& leaf0 = sim.addLeaf("leaf0", LeafOptions().behind(nat));
        SimNode& leaf1 = sim.addLeaf("leaf1");
        for (SimNode* n : {&leaf0, &leaf1}) {
            ASSERT_EQ(ResultCode::OK, n->engine().joinNetwork(SIM_TEST_NWID));
            ASSERT_NO_FATAL_FAILURE(subscribeToOwnArp(*n, SIM_TEST_NWID));
        }
        SIM_ASSERT_UNTIL(sim, 20000, "online", [&] { return leaf0.online() && leaf1.online(); });
        // Traffic both ways keeps every path in use, so no keep-alive is due.
        // Once restarted, leaf1 knows leaf0's Ethernet address no more and
        // only receives, as a stack waiting for its ARP answer does.
        bool leaf1Restarted = false;
        sim.every(20, [&] {
            if (leaf0.running()) sendFrame(leaf0, leaf1, framePayload(1200, 1));
            if (leaf1.running() && !leaf1Restarted) sendFrame(leaf1, leaf0, framePayload(100, 2));
            return true;
        });
        sim.runFor(30000);
        if (c.rootDownMs) {
            sim.root(0).stop();
            sim.runFor(c.rootDownMs);
            sim.root(0).start();
            sim.runFor(1500);
        }
        if (c.rebind) {
            nat.flush();
            sim.runFor(1500);
        }
        leaf1.stop();
        leaf1Restarted = true;
        sim.runFor(3000);
        leaf1.start();
        ASSERT_EQ(ResultCode::OK, leaf1.engine().joinNetwork(SIM_TEST_NWID));
        ASSERT_NO_FATAL_FAILURE(subscribeToOwnArp(leaf1, SIM_TEST_NWID));
        SIM_ASSERT_UNTIL(sim, 10000, "leaf1 online again", [&] { return leaf1.online(); });

        const uint64_t at = sim.now();
        const InetAddress ip1 = assignedV4(leaf1, SIM_TEST_NWID), ip0 = assignedV4(leaf0, SIM_TEST_NWID);
        const std::vector<uint8_t> who = arpRequest(leaf1, ip1, ip0, SIM_TEST_NWID);
        auto heard = [&] { return framesOfType(leaf0, SIM_TEST_NWID, ETHERTYPE_ARP, who) > 0; };
        // An ARP request is repeated each second, as a stack does.
        for (int tries = 0; tries < 5 && !heard(); ++tries) {
            ASSERT_EQ(ResultCode::OK,
                      leaf1.engine().processLocalFrame(sim.now(), SIM_TEST_NWID, macOf(leaf1), 0xffffffffffffULL,
                                                       ETHERTYPE_ARP, 0, who.data(), unsigned(who.size())));
            sim.runFor(1000);
        }
        EXPECT_TRUE(heard()) << "leaf0 never heard the restarted leaf1's ARP request";
        std::printf("%s: leaf1's ARP request heard after %llu ms\n", c.name, (unsigned long long)(sim.now() - at));
        // Once answered, the HELLOs that the saved peers drew stop.
        const uint64_t since = sim.now();
        sim.runFor(10000);
        for (const SimNode* restarted : {&leaf1, &sim.root(0)}) {
            const size_t hellos = sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
                                         return r.sentAt >= since && d.kind == DecodedDatagram::PACKET &&
                                                d.opcode == OP_HELLO && d.source == restarted->address() &&
                                                d.destination == leaf0.address();
                                     }).size();
            EXPECT_LE(hellos, 1u) << restarted->hostName() << " keeps saying HELLO to leaf0";
        }
    }
}

}  // namespace
}  // namespace sim
}  // namespace kv
