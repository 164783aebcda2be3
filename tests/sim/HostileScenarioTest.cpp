/*
 * Drives a root and a leaf with hand-made packets from a scripted peer and judges the result by
 * what the simulated network carried. Both tests start from a fixture whose constructor has
 * already introduced the peer to both nodes, so a later silence is not due to an unknown sender.
 * The relay test reads the fabric's datagram history to see what the root passed on. The other
 * test takes the peer's reply count after the introduction, expects it to stay unchanged through
 * each bad packet, then to grow after a good one.
 */
#include "sim/ScenarioSupport.hpp"
#include "sim/harness/ScriptedPeer.hpp"
#include "sim/harness/SimIdentities.hpp"

namespace kv {
namespace sim {
namespace {

// A scripted peer that has said HELLO to the root and to one leaf.
struct Hostile {
    // Members initialise in declaration order, and each initialiser below uses earlier ones, so
    // sim must stay first and root and b must precede their addresses.
    Simulation sim{SimOptions().roots(1)};
    SimNode& root = sim.root(0);
    SimNode& b = sim.addLeaf("b");
    ScriptedPeer s{sim, "hostile", poolIdentity(sim.takeIdentityIndex())};
    InetAddress rootAddr = sim.fabric().interfacesOf(root).front();
    InetAddress bAddr = sim.fabric().interfacesOf(b).front();

    Hostile() {
        sim.runFor(2000);
        for (SimNode* n : {&root, &b}) {
            Packet h = s.hello(n->identity(), sim.fabric().interfacesOf(*n).front(), sim.world().id(),
                               sim.world().timestamp());
            s.seal(h, n->identity(), false);
            s.sendRaw(sim.fabric().interfacesOf(*n).front(), h.data(), h.size());
        }
        sim.runFor(1000);
    }
    // Counts whatever reached the peer, from either node and of any opcode, so callers compare it
    // with an earlier count.
    size_t repliesTo() const { return s.received().size(); }
};

// A root relays a packet for someone else while its hop count is at most
// 2 and stamps it one higher; at 3 it drops it, so a relay loop dies out.
TEST(HostileScenarioTest, RootRelaysUpToTwoHopsAndDropsTheThird) {
    for (unsigned hops = 0; hops <= 4; ++hops) {
        // Each hop count gets a fresh simulation, so nothing learned or queued in one round
        // affects the next.
        SCOPED_TRACE(hops);
        Hostile h;
        Packet p = h.s.packet(h.b.address(), OP_ECHO);
        p.append(uint32_t(0xdecafbad));
        h.s.seal(p, h.b.identity(), true);
        // Raised after sealing for b, just as the root must raise it without holding the key of
        // the peer and b.
        for (unsigned i = 0; i < hops; ++i) p.incrementHops();
        const uint64_t sentAt = h.sim.now();
        h.s.sendRaw(h.rootAddr, p.data(), p.size());
        h.sim.runFor(2000);
        const auto relayed = h.sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
            return r.from == &h.root && r.to == &h.b && r.sentAt >= sentAt && d.source == h.s.address();
        });
        if (hops <= 2) {
            ASSERT_EQ(1u, relayed.size());
            EXPECT_EQ(hops + 1, h.sim.decode(*relayed[0]).hops);
            // b answers the ECHO straight back the way it came: to the root.
        } else {
            EXPECT_TRUE(relayed.empty());
        }
    }
}

// Garbage, forged and damaged packets get no answer and change nothing:
// the node still answers a good packet afterwards.
TEST(HostileScenarioTest, CraftedPacketsAreDroppedSilently) {
    Hostile h;
    const size_t before = h.repliesTo();
    struct Case {
        const char* label;
        // Returns the last datagram for the loop to send, or an empty vector if the case has sent
        // everything itself.
        std::vector<uint8_t> (*make)(Hostile&);
    };
    const Case cases[] = {
        {"random bytes of every length up to 100",
         [](Hostile& x) {
             std::vector<uint8_t> all;
             for (unsigned n = 1; n <= 100; ++n) {
                 std::vector<uint8_t> g(n);
                 x.sim.rng().fill(g.data(), n);
                 x.s.sendRaw(x.bAddr, g.data(), n);
             }
             return all;
         }},
        {"ECHO with one payload bit flipped after sealing",
         [](Hostile& x) {
             Packet p = x.s.packet(x.b.address(), OP_ECHO);
             p.append(uint64_t(1));
             x.s.seal(p, x.b.identity(), true);
             p[p.size() - 1] ^= 1;
             return std::vector<uint8_t>(p.data(), p.data() + p.size());
         }},
        {"ECHO sealed with a key the node does not share",
         [](Hostile& x) {
             Packet p = x.s.packet(x.b.address(), OP_ECHO);
             p.append(uint64_t(2));
             x.s.seal(p, x.root.identity(), true);
             return std::vector<uint8_t>(p.data(), p.data() + p.size());
         }},
        {"HELLO whose identity names another address than the header",
         [](Hostile& x) {
             ScriptedPeer other(x.sim, "other", poolIdentity(x.sim.takeIdentityIndex()));
             Packet p = other.hello(x.b.identity(), x.bAddr, 0, 0);
             // The header now names the hostile peer while the body still carries the other
             // identity, whose keys seal it.
             p.setSource(x.s.identity().address());
             other.seal(p, x.b.identity(), false);
             return std::vector<uint8_t>(p.data(), p.data() + p.size());
         }},
        {"HELLO with protocol version 3",
         [](Hostile& x) {
             Packet p = x.s.hello(x.b.identity(), x.bAddr, 0, 0);
             // Changed before sealing, so the seal matches and only the version is at odds.
             p[PACKET_IDX_PAYLOAD] = 3;
             x.s.seal(p, x.b.identity(), false);
             return std::vector<uint8_t>(p.data(), p.data() + p.size());
         }},
        {"fragment numbered 0 and one of 5",
         [](Hostile& x) {
             Packet p = x.s.packet(x.b.address(), OP_ECHO);
             std::vector<uint8_t> body(3000, 7);
             p.append(body.data(), unsigned(body.size()));
             x.s.seal(p, x.b.identity(), true);
             auto pieces = ScriptedPeer::pieces(p);
             std::vector<uint8_t> f0 = pieces[1], f5 = pieces[1];
             // The low half of byte 14 is the fragment's number and the high half the total: here
             // the number becomes 0, and below 0x51 means number 1 of 5.
             f0[14] = uint8_t((f0[14] & 0xf0) | 0);
             f5[14] = uint8_t((5 << 4) | 1);
             x.s.sendRaw(x.bAddr, pieces[0].data(), unsigned(pieces[0].size()));
             x.s.sendRaw(x.bAddr, f0.data(), unsigned(f0.size()));
             return f5;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<uint8_t> d = c.make(h);
        if (!d.empty()) h.s.sendRaw(h.bAddr, d.data(), unsigned(d.size()));
        h.sim.runFor(2000);
        // The baseline is never renewed, so one unexpected reply also fails every later case; the
        // first label reported is the one to look at.
        EXPECT_EQ(before, h.repliesTo());
    }
    Packet good = h.s.packet(h.b.address(), OP_ECHO);
    good.append(uint64_t(3));
    h.s.seal(good, h.b.identity(), true);
    h.s.sendRaw(h.bAddr, good.data(), good.size());
    h.sim.runFor(1000);
    EXPECT_GT(h.repliesTo(), before) << "the node still answers";
}

}  // namespace
}  // namespace sim
}  // namespace kv
