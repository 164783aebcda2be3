#include <algorithm>

#include "sim/ScenarioSupport.hpp"
#include "sim/harness/ScriptedPeer.hpp"
#include "sim/harness/SimIdentities.hpp"

namespace kv {
namespace sim {
namespace {

std::vector<uint8_t> randomBytes(Simulation& sim, unsigned n) {
    std::vector<uint8_t> v(n);
    sim.rng().fill(v.data(), n);
    return v;
}

// An incompressible 2,800-byte frame becomes a head and a fragment; the
// first copy is relayed piece by piece through a root and, with jitter on
// every link reordering pieces, still arrives whole.
TEST(FragmentScenarioTest, LargeFrameIsCutAndReassembledAcrossRelay) {
    Simulation sim(SimOptions().roots(2).leafLink(LinkSpec().delay(5).jitter(30)));
    SimNode& a = sim.addLeaf("a");
    SimNode& b = sim.addLeaf("b");
    a.engine().joinNetwork(SIM_TEST_NWID);
    b.engine().joinNetwork(SIM_TEST_NWID);
    SIM_ASSERT_UNTIL(sim, 20000, "leaves online", [&] { return a.online() && b.online(); });

    std::vector<std::vector<uint8_t>> bodies;
    for (int i = 0; i < 6; ++i) {
        bodies.push_back(randomBytes(sim, NETWORK_MTU));
        ASSERT_EQ(ResultCode::OK, sendFrame(a, b, bodies.back()));
        sim.runFor(5);
    }
    SIM_ASSERT_UNTIL(sim, 10000, "all six large frames at b", [&] {
        return std::all_of(bodies.begin(), bodies.end(),
                           [&](const std::vector<uint8_t>& f) { return framesReceived(b, a, f) == 1; });
    });
    const auto fragments = sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
        return d.kind == DecodedDatagram::FRAGMENT && d.destination == b.address() && r.to == &b;
    });
    EXPECT_GE(fragments.size(), bodies.size());
    for (const DatagramRecord* r : fragments) EXPECT_LE(r->bytes.size(), DATAGRAM_PAYLOAD_LIMIT);
}

// A hand-cut OP_ECHO from a scripted peer: the engine answers with an OP_OK
// carrying the whole payload exactly when it could put the packet back
// together, which it does for up to four pieces in any order and never for
// five.
TEST(FragmentScenarioTest, ReassemblesUpToFourPiecesAndNeverFive) {
    Simulation sim(SimOptions().roots(1));
    SimNode& t = sim.addLeaf("target");
    ScriptedPeer s(sim, "scripted", poolIdentity(sim.takeIdentityIndex()));
    const InetAddress tAddr = sim.fabric().interfacesOf(t).front();
    sim.runFor(1000);

    // A HELLO first, so the target knows the scripted peer's identity.
    Packet hello = s.hello(t.identity(), tAddr, sim.world().id(), sim.world().timestamp());
    s.seal(hello, t.identity(), false);
    s.sendRaw(tAddr, hello.data(), hello.size());
    SIM_ASSERT_UNTIL(sim, 1000, "OK to the scripted HELLO", [&] { return !s.packetsFrom(t.identity()).empty(); });

    struct Case {
        const char* label;
        unsigned length;
        unsigned pieces;
        bool reversed;
        bool answered;
    };
    const Case cases[] = {
        {"whole, 1,444 bytes", 1444, 1, false, true},
        {"two pieces, 1,445 bytes", 1445, 2, false, true},
        {"three pieces in reverse order", 3000, 3, true, true},
        {"four pieces, the longest reassembled packet", PACKET_MAX_REASSEMBLED_LENGTH, 4, false, true},
        {"four pieces in reverse order", PACKET_MAX_REASSEMBLED_LENGTH, 4, true, true},
        {"five pieces, one byte more", PACKET_MAX_REASSEMBLED_LENGTH + 1, 5, false, false},
        {"five pieces in reverse order", 5767, 5, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Packet echo = s.packet(t.address(), OP_ECHO);
        const std::vector<uint8_t> payload = randomBytes(sim, c.length - PACKET_IDX_PAYLOAD);
        echo.append(payload.data(), unsigned(payload.size()));
        const uint64_t id = echo.packetId();
        s.seal(echo, t.identity(), true);
        std::vector<std::vector<uint8_t>> pieces = ScriptedPeer::pieces(echo);
        ASSERT_EQ(c.pieces, pieces.size());
        if (c.reversed) std::reverse(pieces.begin(), pieces.end());
        for (const auto& piece : pieces) {
            s.sendRaw(tAddr, piece.data(), unsigned(piece.size()));
            sim.runFor(3);
        }
        auto answered = [&] {
            for (const auto& op : s.packetsFrom(t.identity())) {
                const Packet& p = op.second;
                if (op.first == OP_OK && p.size() == PACKET_IDX_PAYLOAD + 9 + payload.size() &&
                    p[PACKET_IDX_PAYLOAD] == OP_ECHO && p.at<uint64_t>(PACKET_IDX_PAYLOAD + 1) == id &&
                    std::equal(payload.begin(), payload.end(), p.data() + PACKET_IDX_PAYLOAD + 9))
                    return true;
            }
            return false;
        };
        if (c.answered) {
            SIM_EXPECT_UNTIL(sim, 1000, std::string("echo answer: ") + c.label, answered);
        } else {
            sim.runFor(1000);
            EXPECT_FALSE(answered());
        }
    }
}

}  // namespace
}  // namespace sim
}  // namespace kv
