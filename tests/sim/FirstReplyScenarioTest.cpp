#include <functional>

#include "sim/ScenarioSupport.hpp"

namespace kv {
namespace sim {
namespace {

// What a ping right after start costs: the leaf starts, joins, broadcasts
// an ARP request for the other leaf, gets its answer, sends an echo request
// and gets the echo reply. Every step waits only on datagrams, so the whole
// exchange takes a handful of round trips to the roots; a step that waited
// for a retry timer instead would add a second.
struct FirstReply {
    Simulation sim;
    SimNode& b;
    SimNode& a;

    explicit FirstReply(const SimOptions& options)
        : sim(options), b(sim.addLeaf("b")), a(sim.addLeaf("a", LeafOptions().stopped())) {}

    // The time from a's start to the echo reply, or 0 (with a failure
    // recorded) when some step did not happen. a's port sends its ARP
    // request portAfterMs after the start.
    uint64_t run(uint64_t portAfterMs) {
        EXPECT_EQ(ResultCode::OK, b.engine().joinNetwork(SIM_TEST_NWID));
        subscribeToOwnArp(b, SIM_TEST_NWID);
        // b is settled: online, its group announced to the roots.
        sim.runFor(5000);
        const InetAddress bIp = assignedV4(b, SIM_TEST_NWID);

        const uint64_t start = sim.now();
        a.start();
        if (a.engine().joinNetwork(SIM_TEST_NWID) != ResultCode::OK) {
            ADD_FAILURE() << "a cannot join";
            return 0;
        }
        sim.runFor(portAfterMs);
        const InetAddress aIp = assignedV4(a, SIM_TEST_NWID);
        const std::vector<uint8_t> who = arpRequest(a, aIp, bIp, SIM_TEST_NWID);
        if (a.engine().processLocalFrame(sim.now(), SIM_TEST_NWID, macOf(a), 0xffffffffffffULL, ETHERTYPE_ARP, 0,
                                         who.data(), unsigned(who.size())) != ResultCode::OK) {
            ADD_FAILURE() << "a's ARP request refused";
            return 0;
        }
        if (!step("b hears a's ARP request", [&] { return framesOfType(b, SIM_TEST_NWID, ETHERTYPE_ARP, who) > 0; }))
            return 0;
        std::vector<uint8_t> answer = who;
        answer[7] = 2;
        if (!exchange(b, a, answer, ETHERTYPE_ARP, "a gets b's ARP reply")) return 0;
        const std::vector<uint8_t> echo = framePayload(84, 0x08), echoReply = framePayload(84, 0x00);
        if (!exchange(a, b, echo, SIM_ETHERTYPE_IPV4, "b gets the echo request")) return 0;
        if (!exchange(b, a, echoReply, SIM_ETHERTYPE_IPV4, "a gets the echo reply")) return 0;
        return sim.now() - start;
    }

private:
    bool step(const char* what, const std::function<bool()>& cond) {
        const SimWait w = sim.runUntil(cond, 20000, what);
        if (!w) ADD_FAILURE() << w.report;
        return bool(w);
    }
    bool exchange(SimNode& from, SimNode& to, const std::vector<uint8_t>& body, unsigned etherType, const char* what) {
        if (sendFrame(from, to, body, SIM_TEST_NWID, etherType) != ResultCode::OK) {
            ADD_FAILURE() << what << ": frame refused";
            return false;
        }
        return step(what, [&] { return framesReceived(to, from, body) > 0; });
    }
};

// The path delays set the round trip between a leaf and a root; the first
// reply must follow them, whether the port speaks before the first
// background pass, while the HELLOs to the roots are on their way, or once
// the roots have answered.
TEST(FirstReplyScenarioTest, FirstPingReplyTakesRoundTripsNotTimers) {
    struct Case {
        const char* name;
        uint32_t leafDelay, rootDelay, transit;
        uint64_t portAfterMs;
    };
    const Case cases[] = {
        {"near, before the first pass", 1, 1, 2, 0},
        {"lan-like, HELLOs in flight", 2, 2, 5, 1},
        {"wide, HELLOs in flight", 5, 2, 40, 30},
        {"wide, roots answered", 5, 2, 40, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirstReply f(SimOptions()
                         .roots(2)
                         .leafLink(LinkSpec().delay(c.leafDelay))
                         .rootLink(LinkSpec().delay(c.rootDelay))
                         .internet(c.transit, 6)
                         .quiet());
        const uint64_t leafToRoot = 2 * (uint64_t(c.leafDelay) + c.rootDelay + c.transit);
        const uint64_t took = f.run(c.portAfterMs);
        ASSERT_GT(took, 0u);
        // HELLO, member query, both identities and the relayed frames both
        // ways take about eight round trips, far from any 1 s retry.
        EXPECT_LE(took, c.portAfterMs + 10 * leafToRoot) << "leaf-root round trip " << leafToRoot << " ms";
    }
}

}  // namespace
}  // namespace sim
}  // namespace kv
