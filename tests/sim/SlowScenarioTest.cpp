#include <cinttypes>
#include <cstring>
#include <map>

#include "sim/ScenarioSupport.hpp"
#include "sim/harness/SimIdentities.hpp"

namespace kv {
namespace sim {
namespace {

// Long scenarios, kept in the suite SimSlow so CI can run them apart.

// 200 leaves (public, behind their own NATs of both kinds, or sharing a
// NAT with a neighbour) and 4 roots, 20 simulated minutes of frames between
// random pairs while a node restarts every minute: every frame between
// two nodes that stay up meanwhile arrives, and everyone ends online.
TEST(SimSlow, TwoHundredNodesWithChurnDeliverTheirFrames) {
    constexpr unsigned LEAVES = 200;
    // NATs here keep idle mappings longer than a path stays active without
    // traffic (249.5 s). With shorter ones, a node that only sends keeps
    // using a path into a NAT that has already closed it: the receiver stops
    // its keep-alives 249.5 s after the last frame it got, the mapping dies
    // soon after, and the sender's frames are lost until its path expires.
    constexpr uint32_t NAT_IDLE_MS = 300000;
    preparePoolIdentities(1 + 4 + LEAVES + 16);
    Simulation sim(SimOptions().roots(4).history(256));
    std::vector<SimNode*> leaves;
    NatBox* shared = nullptr;
    for (unsigned i = 0; i < LEAVES; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "n%u", i);
        LeafOptions o;
        switch (i % 4) {
            case 0: break;
            case 1: o.behind(sim.addNat(std::string("eim-") + name, NatSpec::endpointIndependent().timeout(NAT_IDLE_MS))); break;
            case 2: o.behind(sim.addNat(std::string("sym-") + name, NatSpec::symmetric().timeout(NAT_IDLE_MS))); break;
            default:
                if (i % 8 == 3) shared = &sim.addNat(std::string("lan-") + name, NatSpec::endpointIndependent().timeout(NAT_IDLE_MS));
                o.behind(*shared);
        }
        leaves.push_back(&sim.addLeaf(name, o));
        leaves.back()->engine().joinNetwork(SIM_TEST_NWID);
    }
    SIM_ASSERT_UNTIL(sim, 30000, "all online", [&] {
        for (SimNode* n : leaves)
            if (!n->online()) return false;
        return true;
    });

    struct Sent {
        SimNode* from;
        SimNode* to;
        std::vector<uint8_t> body;
        uint64_t at;
    };
    std::vector<Sent> sent;
    std::map<SimNode*, uint64_t> lastRestart;
    uint32_t serial = 0;
    sim.every(50, [&] {
        SimNode* a = leaves[sim.rng().below(LEAVES)];
        SimNode* b = leaves[sim.rng().below(LEAVES)];
        if (a == b) return true;
        std::vector<uint8_t> body = framePayload(64 + unsigned(sim.rng().below(1200)), uint8_t(serial));
        std::memcpy(body.data(), &serial, sizeof(serial));
        ++serial;
        sendFrame(*a, *b, body);
        sent.push_back(Sent{a, b, std::move(body), sim.now()});
        return true;
    });
    sim.every(60000, [&] {
        SimNode* n = leaves[sim.rng().below(LEAVES)];
        n->restart();
        n->engine().joinNetwork(SIM_TEST_NWID);
        lastRestart[n] = sim.now();
        return true;
    });
    sim.runFor(20 * 60 * 1000);

    // A frame counts when neither end restarted from 10 s before it was
    // sent to 10 s after, and it was sent 10 s before the end.
    size_t counted = 0, delivered = 0;
    const uint64_t end = sim.now();
    for (const Sent& s : sent) {
        if (s.at + 10000 > end) continue;
        bool churned = false;
        for (SimNode* n : {s.from, s.to}) {
            auto r = lastRestart.find(n);
            if (r != lastRestart.end() && r->second + 10000 >= s.at && r->second <= s.at + 10000) churned = true;
        }
        if (churned) continue;
        ++counted;
        if (framesReceived(*s.to, *s.from, s.body)) ++delivered;
    }
    std::printf("[sim] %zu frames counted, %zu delivered, %" PRIu64 " datagrams\n", counted, delivered,
                sim.fabric().sentCount());
    ASSERT_GT(counted, 10000u);
    EXPECT_EQ(counted, delivered);
    for (SimNode* n : leaves) {
        auto r = lastRestart.find(n);
        if (r != lastRestart.end() && r->second + 20000 > end) continue;  // not back up yet
        EXPECT_TRUE(n->online()) << n->hostName();
    }
}

}  // namespace
}  // namespace sim
}  // namespace kv
