#include "sim/ScenarioSupport.hpp"
#include "sim/harness/SimIdentities.hpp"

#include "engine/PeerDirectory.hpp"

namespace kv {
namespace sim {
namespace {

std::string worldBytes(const World& w) {
    WorldBuffer b;
    w.serialize(b, false);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::vector<Root> rootsOf(const World& w) { return w.roots(); }

// Two roots and three leaves, one behind a NAT, all online.
struct Deployment {
    Simulation sim{SimOptions().roots(2)};
    NatBox& nat = sim.addNat("nat", NatSpec::endpointIndependent());
    std::vector<SimNode*> leaves{&sim.addLeaf("a"), &sim.addLeaf("b"), &sim.addLeaf("c", LeafOptions().behind(nat))};

    std::vector<SimNode*> all() {
        std::vector<SimNode*> v = leaves;
        for (unsigned i = 0; i < sim.rootCount(); ++i) v.push_back(&sim.root(i));
        return v;
    }
    void bringUp() {
        SIM_ASSERT_UNTIL(sim, 20000, "leaves online", [&] {
            for (SimNode* n : leaves)
                if (!n->online()) return false;
            return true;
        });
    }
};

// An update signed with the current World's key, carrying a new signing
// key, reaches every node through OK replies to their HELLOs, and is stored;
// an update signed with the new key then follows the same way.
TEST(WorldScenarioTest, SignedUpdateSpreadsFromOneRootToEveryNode) {
    Deployment d;
    ASSERT_NO_FATAL_FAILURE(d.bringUp());
    const World& w0 = d.sim.world();
    const Identity nextSigner = poolIdentity(d.sim.takeIdentityIndex());
    const World w1 = World::make(w0.id(), w0.timestamp() + 1000, nextSigner.publicKey(), rootsOf(w0), d.sim.worldSigner());
    const World w2 = World::make(w0.id(), w0.timestamp() + 2000, nextSigner.publicKey(), rootsOf(w0), nextSigner);

    for (const World* w : {&w1, &w2}) {
        SCOPED_TRACE(w == &w1 ? "first update" : "second update, under the rotated key");
        ASSERT_TRUE(d.sim.root(0).engine().context().peerDirectory->acceptWorldUpdate(*w));
        SIM_ASSERT_UNTIL(d.sim, 300000, "every node on the update", [&] {
            for (SimNode* n : d.all())
                if (n->status().worldTimestamp != w->timestamp()) return false;
            return true;
        });
        for (SimNode* n : d.all()) {
            SCOPED_TRACE(n->hostName());
            EXPECT_EQ(worldBytes(*w), n->store()["world"]);
        }
    }
    // The stored World is the one a restarted node comes back with.
    d.leaves[0]->restart();
    EXPECT_EQ(w2.timestamp(), d.leaves[0]->status().worldTimestamp);
}

// A root holding a World that fails the checks offers it in its OK
// replies, and nobody takes it.
TEST(WorldScenarioTest, BadUpdatesOfferedByRootDoNotSpread) {
    struct Case {
        const char* label;
        bool offered;  // the root's OK replies carry it
        World (*make)(const Simulation&, const Identity& stranger);
    };
    const Case cases[] = {
        {"signed by a stranger", true,
         [](const Simulation& s, const Identity& stranger) {
             const World& w = s.world();
             return World::make(w.id(), w.timestamp() + 1000, stranger.publicKey(), w.roots(), stranger);
         }},
        {"signed right, signature bytes damaged", true,
         [](const Simulation& s, const Identity&) {
             const World& w = s.world();
             World good = World::make(w.id(), w.timestamp() + 1000, w.updateSigningKey(), w.roots(), s.worldSigner());
             WorldBuffer b;
             good.serialize(b, false);
             b[81 + 10] ^= 0x01;
             World bad;
             bad.deserialize(b, 0);
             return bad;
         }},
        {"signed right but another World id", false,
         [](const Simulation& s, const Identity&) {
             const World& w = s.world();
             return World::make(w.id() + 1, w.timestamp() + 1000, w.updateSigningKey(), w.roots(), s.worldSigner());
         }},
        {"signed right with the same timestamp", false,
         [](const Simulation& s, const Identity&) {
             const World& w = s.world();
             return World::make(w.id(), w.timestamp(), s.worldSigner().publicKey(), w.roots(), s.worldSigner());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Deployment d;
        ASSERT_NO_FATAL_FAILURE(d.bringUp());
        const World original = d.sim.world();
        const World bad = c.make(d.sim, poolIdentity(d.sim.takeIdentityIndex()));
        // The root is handed the World through its store, which is not
        // checked against any signature, and restarts with it.
        SimNode& root = d.sim.root(0);
        root.store()["world"] = worldBytes(bad);
        root.restart();
        ASSERT_EQ(bad.timestamp(), root.status().worldTimestamp);
        ASSERT_EQ(bad.id(), root.status().worldId);
        d.sim.runFor(300000);
        const size_t worldLength = worldBytes(bad).size();
        const auto offers = d.sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& g) {
            return r.from == &root && g.opcode == OP_OK && g.payload.size() > worldLength &&
                   g.payload[0] == OP_HELLO;
        });
        EXPECT_EQ(c.offered, !offers.empty());
        for (SimNode* n : d.all()) {
            if (n == &root) continue;
            SCOPED_TRACE(n->hostName());
            EXPECT_EQ(original.timestamp(), n->status().worldTimestamp);
            EXPECT_EQ(original.id(), n->status().worldId);
            EXPECT_EQ(worldBytes(original), n->store()["world"]);
        }
    }
}

}  // namespace
}  // namespace sim
}  // namespace kv
