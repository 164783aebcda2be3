#include <functional>
#include <memory>

#include "sim/ScenarioSupport.hpp"
#include "sim/harness/TestController.hpp"

namespace kv {
namespace sim {
namespace {

struct Case {
    const char* name;
    uint32_t leafDelay, rootDelay, transit;
    bool privateNetwork;  // else the built-in test network
    uint64_t joinAfterMs;  // a joins this long after its start
    uint64_t portAfterMs;  // and its port speaks this long after it is configured
};

// What a ping right after a join costs: the leaf starts, joins, gets its
// configuration (from a controller on another leaf, for a private
// network), broadcasts an ARP request for the other leaf, gets its answer,
// sends an echo request and gets the echo reply. Every step waits only on
// datagrams, so the whole exchange takes a handful of round trips to the
// roots; a step that waited for a retry timer or the next ping pass
// instead would add one to ten seconds.
struct FirstReply {
    const Case& c;
    Simulation sim;
    SimNode& ctlNode;
    std::unique_ptr<TestController> ctl;
    uint64_t nwid = SIM_TEST_NWID;
    SimNode& b;
    SimNode& a;

    explicit FirstReply(const Case& kase)
        : c(kase),
          sim(SimOptions()
                  .roots(2)
                  .leafLink(LinkSpec().delay(c.leafDelay))
                  .rootLink(LinkSpec().delay(c.rootDelay))
                  .internet(c.transit, 6)
                  .quiet()),
          ctlNode(sim.addLeaf("controller")),
          b(sim.addLeaf("b")),
          a(sim.addLeaf("a", LeafOptions().stopped())) {
        if (c.privateNetwork) {
            nwid = (ctlNode.address() << 24) | 0x00f1f2ULL;
            ctl.reset(new TestController(nwid, "first-reply"));
            ctl->allow(a.address());
            ctl->allow(b.address());
            ctlNode.engine().setLocalController(ctl.get());
        }
    }
    ~FirstReply() { ctlNode.engine().setLocalController(nullptr); }

    uint64_t leafToRoot() const { return 2 * (uint64_t(c.leafDelay) + c.rootDelay + c.transit); }

    // The time from a's join to the echo reply, or 0 (with a failure
    // recorded) when some step did not happen.
    uint64_t run() {
        EXPECT_EQ(ResultCode::OK, b.engine().joinNetwork(nwid));
        // b is settled: online, configured, its group announced to the roots.
        if (!step("b configured", [&] { return bool(assignedV4(b, nwid)); })) return 0;
        subscribeToOwnArp(b, nwid);
        sim.runFor(5000);
        const InetAddress bIp = assignedV4(b, nwid);

        a.start();
        sim.runFor(c.joinAfterMs);
        const uint64_t joined = sim.now();
        if (a.engine().joinNetwork(nwid) != ResultCode::OK) {
            ADD_FAILURE() << "a cannot join";
            return 0;
        }
        if (!step("a configured", [&] { return bool(assignedV4(a, nwid)); })) return 0;
        sim.runFor(c.portAfterMs);
        const std::vector<uint8_t> who = arpRequest(a, assignedV4(a, nwid), bIp, nwid);
        if (a.engine().processLocalFrame(sim.now(), nwid, macOf(a, nwid), 0xffffffffffffULL, ETHERTYPE_ARP, 0,
                                         who.data(), unsigned(who.size())) != ResultCode::OK) {
            ADD_FAILURE() << "a's ARP request refused";
            return 0;
        }
        if (!step("b hears a's ARP request", [&] { return framesOfType(b, nwid, ETHERTYPE_ARP, who) > 0; }))
            return 0;
        std::vector<uint8_t> answer = who;
        answer[7] = 2;
        if (!exchange(b, a, answer, ETHERTYPE_ARP, "a gets b's ARP reply")) return 0;
        const std::vector<uint8_t> echo = framePayload(84, 0x08), echoReply = framePayload(84, 0x00);
        if (!exchange(a, b, echo, SIM_ETHERTYPE_IPV4, "b gets the echo request")) return 0;
        if (!exchange(b, a, echoReply, SIM_ETHERTYPE_IPV4, "a gets the echo reply")) return 0;
        return sim.now() - joined;
    }

private:
    bool step(const char* what, const std::function<bool()>& cond) {
        const SimWait w = sim.runUntil(cond, 20000, what);
        if (!w) ADD_FAILURE() << w.report;
        return bool(w);
    }
    bool exchange(SimNode& from, SimNode& to, const std::vector<uint8_t>& body, unsigned etherType, const char* what) {
        if (sendFrame(from, to, body, nwid, etherType) != ResultCode::OK) {
            ADD_FAILURE() << what << ": frame refused";
            return false;
        }
        return step(what, [&] { return framesReceived(to, from, body, nwid) > 0; });
    }
};

// The path delays set the round trip between a leaf and a root; the first
// reply must follow them, whether the port speaks before the first
// background pass, while the HELLOs to the roots are on their way, or once
// the roots have answered, and whether the leaf joins at its start or later.
TEST(FirstReplyScenarioTest, FirstPingReplyAfterAJoinTakesRoundTripsNotTimers) {
    const Case cases[] = {
        {"near, before the first pass", 1, 1, 2, false, 0, 0},
        {"lan-like, HELLOs in flight", 2, 2, 5, false, 0, 1},
        {"wide, HELLOs in flight", 5, 2, 40, false, 0, 30},
        {"wide, roots answered", 5, 2, 40, false, 0, 200},
        {"private, joined at start", 2, 2, 5, true, 0, 0},
        {"private, joined later", 2, 2, 5, true, 3000, 0},
        {"private wide, joined later", 5, 2, 40, true, 3000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirstReply f(c);
        const uint64_t took = f.run();
        ASSERT_GT(took, 0u);
        // HELLO, configuration, member query, both identities and the
        // relayed frames both ways take about a dozen round trips, far
        // from any 1 s retry.
        EXPECT_LE(took, c.portAfterMs + 14 * f.leafToRoot()) << "leaf-root round trip " << f.leafToRoot() << " ms";
    }
}

}  // namespace
}  // namespace sim
}  // namespace kv
