#include "sim/ScenarioSupport.hpp"

namespace kv {
namespace sim {
namespace {

// Two leaves behind symmetric NATs with random ports, so all their traffic
// is relayed, and two roots. When the root carrying their traffic dies the
// leaves keep preferring it while its score (latency times the minutes
// since it was last heard, plus one) is still the lower one, then move to
// the other root; relayed traffic is back within about two minutes.
TEST(FailoverScenarioTest, RelayedTrafficMovesToTheSurvivingRoot) {
    Simulation sim(SimOptions().roots(2));
    NatBox& natA = sim.addNat("natA", NatSpec::symmetric().ports(30000, 0));
    NatBox& natB = sim.addNat("natB", NatSpec::symmetric().ports(30000, 0));
    SimNode& a = sim.addLeaf("a", LeafOptions().behind(natA));
    SimNode& b = sim.addLeaf("b", LeafOptions().behind(natB));
    a.engine().joinNetwork(SIM_TEST_NWID);
    b.engine().joinNetwork(SIM_TEST_NWID);
    SIM_ASSERT_UNTIL(sim, 20000, "online", [&] { return a.online() && b.online(); });

    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sent;
    uint32_t serial = 0;
    sim.every(1000, [&] {
        sent.emplace_back(sim.now(), uniquePayload(90, serial++));
        sendFrame(a, b, sent.back().second);
        sendFrame(b, a, uniquePayload(70, serial++));
        return true;
    });
    sim.runFor(30000);
    // The root that relayed the most recent frame.
    SimNode* relay = nullptr;
    for (const DatagramRecord* r : sim.fabric().history()) {
        const DecodedDatagram d = sim.decode(*r);
        if (d.opcode == OP_FRAME && d.hops == 1 && r->to == &b) relay = sim.nodeByName(r->from->hostName());
    }
    ASSERT_NE(nullptr, relay);
    relay->stop();
    const uint64_t diedAt = sim.now();
    sim.runFor(300000);

    uint64_t firstAfter = 0;
    size_t late = 0, lateDelivered = 0;
    for (const auto& s : sent) {
        if (s.first < diedAt || s.first + 3000 > sim.now()) continue;
        const bool got = framesReceived(b, a, s.second) > 0;
        if (got && !firstAfter) firstAfter = s.first;
        if (s.first >= diedAt + 130000) {
            ++late;
            lateDelivered += got ? 1 : 0;
        }
    }
    std::printf("[sim] relayed frames lost for %llu ms after the root died\n",
                (unsigned long long)(firstAfter - diedAt));
    ASSERT_NE(0u, firstAfter);
    EXPECT_LE(firstAfter - diedAt, 130000u);
    ASSERT_GT(late, 100u);
    EXPECT_EQ(late, lateDelivered);
    EXPECT_TRUE(a.online() && b.online()) << "the other root still answers";
}

// Every link loses one datagram in ten. Nodes still come online, find each
// other by WHOIS (retried), get introduced and open a direct path, and
// frames keep arriving at about the rate the links let through.
TEST(FailoverScenarioTest, LossyLinksStillBringPeersTogether) {
    Simulation sim(SimOptions().roots(2).leafLink(LinkSpec().delay(8).jitter(8).lossRate(0.1))
                       .rootLink(LinkSpec().delay(2).lossRate(0.1)));
    NatBox& natA = sim.addNat("natA", NatSpec::endpointIndependent(), LinkSpec().delay(2).lossRate(0.05));
    SimNode& a = sim.addLeaf("a", LeafOptions().behind(natA));
    SimNode& b = sim.addLeaf("b");
    a.engine().joinNetwork(SIM_TEST_NWID);
    b.engine().joinNetwork(SIM_TEST_NWID);
    SIM_ASSERT_UNTIL(sim, 60000, "online despite loss", [&] { return a.online() && b.online(); });
    std::vector<std::vector<uint8_t>> sent;
    uint32_t serial = 0;
    sim.every(1000, [&] {
        sent.push_back(uniquePayload(200, serial++));
        sendFrame(a, b, sent.back());
        sendFrame(b, a, uniquePayload(80, serial++));
        return true;
    });
    SIM_ASSERT_UNTIL(sim, 180000, "direct path despite loss",
                     [&] { return a.hasActivePathTo(b.address()) && b.hasActivePathTo(a.address()); });
    sim.runFor(120000);
    size_t delivered = 0;
    for (const auto& f : sent) delivered += framesReceived(b, a, f) ? 1 : 0;
    // Direct, a frame crosses three lossy hops (about 73% survive), relayed
    // five (about 62%); over 40 seeds 51% to 84% arrived.
    EXPECT_GE(delivered * 100, sent.size() * 40) << delivered << " of " << sent.size();
    EXPECT_TRUE(a.online() && b.online());
}

}  // namespace
}  // namespace sim
}  // namespace kv
