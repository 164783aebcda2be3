#include "sim/ScenarioSupport.hpp"
#include "sim/harness/SimIdentities.hpp"

namespace kv {
namespace sim {
namespace {

// Identity text with `address` in place of the real one: a node that
// holds the private key of what it claims but not the address's owner.
std::string impostorText(uint64_t address, const Identity& keys) {
    const std::string t = keys.toString(true);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%.10llx", (unsigned long long)address);
    return hex + t.substr(t.find(':'));
}

TEST(IdentityScenarioTest, RootReportsCollisionToTheNodeThatClaimsATakenAddress) {
    Simulation sim(SimOptions().roots(2));
    SimNode& owner = sim.addLeaf("owner");
    SIM_ASSERT_UNTIL(sim, 20000, "owner online", [&] { return owner.online(); });
    SimNode& impostor = sim.addLeaf(
        "impostor", LeafOptions().identityText(impostorText(owner.address(), poolIdentity(sim.takeIdentityIndex()))));
    ASSERT_EQ(owner.address(), impostor.address());
    SIM_ASSERT_UNTIL(sim, 5000, "IDENTITY_COLLISION at the impostor",
                     [&] { return impostor.countEvents(EngineEvent::IDENTITY_COLLISION) > 0; });
    const size_t errors =
        sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram&) {
               return r.to == &impostor && (r.from == &sim.root(0) || r.from == &sim.root(1));
           }).size();
    EXPECT_GE(errors, 1u);
    sim.runFor(30000);
    EXPECT_EQ(0u, owner.countEvents(EngineEvent::IDENTITY_COLLISION));
    EXPECT_TRUE(owner.online());
    // The roots kept the owner: its traffic still gets answered.
    const uint64_t later = sim.now();
    sim.runFor(120000);
    const size_t answers = sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
                                 return r.to == &owner && r.sentAt >= later && d.opcode == OP_OK;
                             }).size();
    EXPECT_GE(answers, 1u);
}

// A node restarted in order ("peers.save" written by the old engine) knows
// its peers and their paths at once and sends straight away. One whose
// "peers.save" is lost (a crash) still finds the identity in its identity
// cache, so asks no root, but has no path and relays through a root.
TEST(IdentityScenarioTest, PeersSaveBringsPeersAndPathsBackAfterRestart) {
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "peers.save lost" : "orderly restart");
        Simulation sim(SimOptions().roots(1));
        SimNode& a = sim.addLeaf("a");
        SimNode& b = sim.addLeaf("b");
        a.engine().joinNetwork(SIM_TEST_NWID);
        b.engine().joinNetwork(SIM_TEST_NWID);
        SIM_ASSERT_UNTIL(sim, 20000, "online", [&] { return a.online() && b.online(); });
        sim.every(1000, [&] {
            sendFrame(a, b, framePayload(40, 1));
            sendFrame(b, a, framePayload(40, 2));
            return !(a.hasActivePathTo(b.address()) && b.hasActivePathTo(a.address()));
        });
        SIM_ASSERT_UNTIL(sim, 60000, "direct paths", [&] {
            return a.hasActivePathTo(b.address()) && b.hasActivePathTo(a.address());
        });
        sim.runFor(2000);

        a.stop();
        ASSERT_EQ(1u, a.store().count("peers.save"));
        EXPECT_FALSE(a.store()["peers.save"].empty());
        if (crash) a.store().erase("peers.save");
        a.start();
        EXPECT_EQ(0u, a.store().count("peers.save")) << "read once, then deleted";
        EXPECT_EQ(!crash, a.hasPeer(b.address()));
        EXPECT_EQ(!crash, a.hasActivePathTo(b.address()));
        a.engine().joinNetwork(SIM_TEST_NWID);

        const uint64_t restartedAt = sim.now();
        const std::vector<uint8_t> body = framePayload(80, 3);
        ASSERT_EQ(ResultCode::OK, sendFrame(a, b, body));
        SIM_ASSERT_UNTIL(sim, 15000, "frame after restart", [&] { return framesReceived(b, a, body) == 1; });
        const size_t whois = sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
                                    return r.from == &a && r.sentAt >= restartedAt && d.opcode == OP_WHOIS;
                                }).size();
        const size_t direct = sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
                                     return r.from == &a && r.to == &b && r.sentAt == restartedAt &&
                                            d.opcode == OP_FRAME && d.hops == 0;
                                 }).size();
        EXPECT_EQ(0u, whois);
        EXPECT_EQ(crash ? 0u : 1u, direct) << "sent straight on the restored path at once";
        const size_t relayed = sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
                                      return r.to == &b && r.sentAt >= restartedAt && d.opcode == OP_FRAME &&
                                             d.source == a.address() && d.hops == 1;
                                  }).size();
        EXPECT_EQ(crash ? 1u : 0u, relayed);
    }
}

}  // namespace
}  // namespace sim
}  // namespace kv
