#include <algorithm>

#include "sim/ScenarioSupport.hpp"
#include "sim/harness/ScriptedPeer.hpp"
#include "sim/harness/SimIdentities.hpp"

namespace kv {
namespace sim {
namespace {

bool asksFor(const DecodedDatagram& d, uint64_t address) {
    return d.opcode == OP_WHOIS && d.payload.size() >= 5 && Address::fromBytes(d.payload.data()).toInt() == address;
}

// Nobody knows x yet: a asks the roots again and again, one second apart
// at the least and each root at least once, then gives up; the frame queued
// for x is dropped, so it never reaches x when x shows up later.
TEST(ExpiryScenarioTest, UnansweredWhoisIsRetriedThenForgottenAndQueuedFrameExpires) {
    Simulation sim(SimOptions().roots(2));
    SimNode& a = sim.addLeaf("a");
    SimNode& x = sim.addLeaf("x", LeafOptions().stopped());
    a.engine().joinNetwork(SIM_TEST_NWID);
    SIM_ASSERT_UNTIL(sim, 20000, "a online", [&] { return a.online(); });
    sim.runFor(3333);

    const std::vector<uint8_t> early = framePayload(90, 0x51);
    ASSERT_EQ(ResultCode::OK, sendFrame(a, x, early));
    sim.runFor(60000);
    const auto asks = sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
        return r.from == &a && asksFor(d, x.address());
    });
    // At least the first ask and three retries. While the frame waits in
    // the send queue each attempt to send it asks again, which restarts the
    // retry count, so a fifth ask may follow; then the asking stops, well
    // within the frame's 4 s plus a background pass or two.
    ASSERT_GE(asks.size(), 4u);
    EXPECT_LE(asks.size(), 6u);
    for (size_t i = 1; i < asks.size(); ++i) EXPECT_GE(asks[i]->sentAt - asks[i - 1]->sentAt, 1000u) << i;
    EXPECT_LE(asks.back()->sentAt - asks.front()->sentAt, 20000u);
    for (unsigned r = 0; r < sim.rootCount(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_TRUE(std::any_of(asks.begin(), asks.end(), [&](const DatagramRecord* d) { return d->to == &sim.root(r); }));
    }

    x.start();
    x.engine().joinNetwork(SIM_TEST_NWID);
    SIM_ASSERT_UNTIL(sim, 20000, "x online", [&] { return x.online(); });
    sim.runFor(30000);
    EXPECT_EQ(0u, framesReceived(x, a, early)) << "the queued frame outlived its 4 s";
    const std::vector<uint8_t> late = framePayload(90, 0x52);
    ASSERT_EQ(ResultCode::OK, sendFrame(a, x, late));
    SIM_ASSERT_UNTIL(sim, 10000, "a later frame reaches x", [&] { return framesReceived(x, a, late) == 1; });
}

// A peer nobody has used for 600 s is dropped at the next housekeeping
// (every 120 s), never earlier; roots stay however long unused.
TEST(ExpiryScenarioTest, IdlePeerIsForgottenAfterTenMinutesRootsNever) {
    Simulation sim(SimOptions().roots(2));
    SimNode& a = sim.addLeaf("a");
    SimNode& b = sim.addLeaf("b");
    a.engine().joinNetwork(SIM_TEST_NWID);
    b.engine().joinNetwork(SIM_TEST_NWID);
    SIM_ASSERT_UNTIL(sim, 20000, "online", [&] { return a.online() && b.online(); });
    const std::vector<uint8_t> body = framePayload(50, 0x61);
    ASSERT_EQ(ResultCode::OK, sendFrame(a, b, body));
    ASSERT_EQ(ResultCode::OK, sendFrame(b, a, body));
    SIM_ASSERT_UNTIL(sim, 5000, "frames", [&] { return framesReceived(b, a, body) && framesReceived(a, b, body); });
    const uint64_t lastFrame = sim.now();

    sim.runFor(590000);
    EXPECT_TRUE(a.hasPeer(b.address()));
    SIM_ASSERT_UNTIL(sim, 1000000, "a forgets b", [&] { return !a.hasPeer(b.address()); });
    EXPECT_GE(sim.now() - lastFrame, 600000u);
    for (unsigned r = 0; r < sim.rootCount(); ++r) EXPECT_TRUE(a.hasPeer(sim.root(r).address())) << r;
    // Forgotten, not lost: the identity cache brings b back for the next frame.
    const std::vector<uint8_t> again = framePayload(50, 0x62);
    ASSERT_EQ(ResultCode::OK, sendFrame(a, b, again));
    SIM_ASSERT_UNTIL(sim, 10000, "frame to a forgotten peer", [&] { return framesReceived(b, a, again) == 1; });
}

// Scripted pieces against the reassembly table's 500 ms limit and the
// receive queue's 4 s wait for an unknown sender's identity.
struct ScriptedFixture {
    Simulation sim{SimOptions().roots(1)};
    SimNode& t = sim.addLeaf("target");
    ScriptedPeer s{sim, "scripted", poolIdentity(sim.takeIdentityIndex())};
    InetAddress tAddr = sim.fabric().interfacesOf(t).front();

    void hello(const SimNode& to) {
        Packet h = s.hello(to.identity(), sim.fabric().interfacesOf(to).front(), sim.world().id(), sim.world().timestamp());
        s.seal(h, to.identity(), false);
        s.sendRaw(sim.fabric().interfacesOf(to).front(), h.data(), h.size());
    }
    Packet echo(unsigned length, uint64_t& id) {
        Packet p = s.packet(t.address(), OP_ECHO);
        std::vector<uint8_t> body(length - PACKET_IDX_PAYLOAD, 0x5a);
        p.append(body.data(), unsigned(body.size()));
        id = p.packetId();
        s.seal(p, t.identity(), true);
        return p;
    }
    bool answered(uint64_t id) const {
        for (const auto& op : s.packetsFrom(t.identity()))
            if (op.first == OP_OK && op.second[PACKET_IDX_PAYLOAD] == OP_ECHO &&
                op.second.at<uint64_t>(PACKET_IDX_PAYLOAD + 1) == id)
                return true;
        return false;
    }
};

TEST(ExpiryScenarioTest, IncompleteReassemblyIsDroppedAfterHalfASecond) {
    ScriptedFixture f;
    f.sim.runFor(1000);
    f.hello(f.t);
    f.sim.runFor(1000);
    struct Case {
        const char* label;
        uint64_t gapMs;
        bool answered;
    };
    // The table is swept by the background pass, at most 9.5 s apart.
    const Case cases[] = {{"fragment 300 ms after the head", 300, true}, {"fragment 10 s after the head", 10000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        uint64_t id = 0;
        const auto pieces = ScriptedPeer::pieces(f.echo(2000, id));
        ASSERT_EQ(2u, pieces.size());
        f.s.sendRaw(f.tAddr, pieces[0].data(), unsigned(pieces[0].size()));
        f.sim.runFor(c.gapMs);
        f.s.sendRaw(f.tAddr, pieces[1].data(), unsigned(pieces[1].size()));
        f.sim.runFor(1000);
        EXPECT_EQ(c.answered, f.answered(id));
    }
}

TEST(ExpiryScenarioTest, PacketFromUnknownSenderWaitsForItsIdentityAtMostFourSeconds) {
    for (bool rootKnowsSender : {true, false}) {
        SCOPED_TRACE(rootKnowsSender ? "root knows the sender" : "root learns the sender 6 s too late");
        ScriptedFixture f;
        f.sim.runFor(1000);
        if (rootKnowsSender) f.hello(f.sim.root(0));
        f.sim.runFor(500);
        uint64_t id = 0;
        const Packet p = f.echo(100, id);
        f.s.sendRaw(f.tAddr, p.data(), p.size());
        if (!rootKnowsSender) {
            f.sim.runFor(6000);
            f.hello(f.sim.root(0));
        }
        f.sim.runFor(30000);
        EXPECT_EQ(rootKnowsSender, f.answered(id));
        // Either way the target asked a root who the sender is.
        EXPECT_GE(f.sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
                       return r.from == &f.t && asksFor(d, f.s.address());
                   }).size(),
                  1u);
    }
}

}  // namespace
}  // namespace sim
}  // namespace kv
