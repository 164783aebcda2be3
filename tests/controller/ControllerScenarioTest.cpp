// The controller inside a node of the simulator, with real engines as its
// members: authorising lets a member in at once (the refresh), revoking
// shuts it out, and the others refuse its frames within the certificate
// window's bound.
#include <stdlib.h>

#include <cstring>
#include <memory>

#include "controller/MemberConfig.hpp"
#include "controller/NetworkController.hpp"
#include "sim/ScenarioSupport.hpp"

namespace kv {
namespace sim {
namespace {

// The ping pass's request interval (60 s, at most 9.5 s late): how stale
// a member's own certificate may get.
constexpr uint64_t RENEWAL_MS = 60000 + 9500;

int statusOf(SimNode& n, uint64_t nwid) {
    int s = -1;
    if (NetworkRecord* r = n.engine().queryNetwork(nwid)) {
        s = r->status;
        NodeEngine::freeQueryResult(r);
    }
    return s;
}

struct ControlledNetwork {
    Simulation sim{SimOptions().roots(2)};
    SimNode& ctlNode = sim.addLeaf("controller");
    SimNode& a = sim.addLeaf("a");
    SimNode& b = sim.addLeaf("b");
    SimNode& c = sim.addLeaf("c");
    std::string dir;
    std::unique_ptr<NetworkController> ctl;
    uint64_t nwid = 0;

    ControlledNetwork() {
        char pattern[] = "/tmp/kv-controller-sim-XXXXXX";
        if (::mkdtemp(pattern)) dir = pattern;
        ctl.reset(new NetworkController(ctlNode.engine().identity(), dir + "/controller.db", [this] { return sim.now(); },
                                        &sim.rng()));
        ctlNode.engine().setLocalController(ctl.get());
        NetworkSettings s;
        s.name = "sim-private";
        s.ipPools = {"10.60.0.0/24"};
        nwid = ctl->createNetwork(s).nwid;
        // What the host's main loop does with the controller's refreshes.
        sim.every(100, [this] {
            for (const auto& r : ctl->takeRefreshes()) ctlNode.engine().sendConfigRefresh(sim.now(), r.first, r.second);
            return true;
        });
    }
    ~ControlledNetwork() {
        ctlNode.engine().setLocalController(nullptr);
        ctl.reset();
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    void setAuthorized(SimNode& n, bool on) {
        MemberChange m;
        m.hasAuthorized = true;
        m.authorized = on;
        m.allowNew = true;
        ctl->changeMember(nwid, n.address(), m);
    }
    // Frames both ways between x and y until each side got one.
    bool talk(SimNode& x, SimNode& y, uint8_t tag) {
        const std::vector<uint8_t> f = framePayload(90, tag);
        sendFrame(x, y, f, nwid);
        sendFrame(y, x, f, nwid);
        return sim.runUntil([&] { return framesReceived(y, x, f, nwid) && framesReceived(x, y, f, nwid); }, 10000,
                            "frames both ways")
            .ok;
    }
};

TEST(ControllerScenarioTest, AuthorisedAtOnceAndRevokedMemberRefusedWithinTheBound) {
    ControlledNetwork net;
    SimNode &a = net.a, &b = net.b, &c = net.c;
    net.setAuthorized(a, true);
    net.setAuthorized(b, true);
    SIM_ASSERT_UNTIL(net.sim, 20000, "online", [&] { return a.online() && b.online() && c.online(); });
    for (SimNode* n : {&a, &b, &c}) ASSERT_EQ(ResultCode::OK, n->engine().joinNetwork(net.nwid));
    SIM_ASSERT_UNTIL(net.sim, 30000, "a and b configured, c refused", [&] {
        return statusOf(a, net.nwid) == int(NetworkStatus::OK) && statusOf(b, net.nwid) == int(NetworkStatus::OK) &&
               statusOf(c, net.nwid) == int(NetworkStatus::ACCESS_DENIED);
    });
    ASSERT_TRUE(net.talk(a, b, 0x10));
    const std::vector<uint8_t> early = framePayload(70, 0x20);
    sendFrame(c, a, early, net.nwid);
    net.sim.runFor(3000);
    EXPECT_EQ(0u, framesReceived(a, c, early, net.nwid)) << "a frame of an unauthorised node was delivered";

    // Without the refresh c would wait for its next request, up to 9.5 s.
    net.setAuthorized(c, true);
    SIM_ASSERT_UNTIL(net.sim, 3000, "c configured right after authorisation",
                     [&] { return statusOf(c, net.nwid) == int(NetworkStatus::OK); });
    ASSERT_TRUE(net.talk(c, a, 0x30));

    const uint64_t revokedAt = net.sim.now();
    net.setAuthorized(c, false);
    SIM_ASSERT_UNTIL(net.sim, 3000, "c told it is refused",
                     [&] { return statusOf(c, net.nwid) == int(NetworkStatus::ACCESS_DENIED); });
    // c keeps its last certificate and goes on sending; a refuses its frames
    // once a's own certificate is more than the window newer.
    uint64_t lastDelivered = 0;
    const uint64_t bound = revokedAt + CONTROLLER_COM_MAX_DELTA_MS + RENEWAL_MS;
    for (uint32_t i = 0; net.sim.now() < bound + 30000; ++i) {
        const std::vector<uint8_t> f = uniquePayload(80, 0x40000000u + i);
        sendFrame(c, a, f, net.nwid);
        net.sim.runFor(2000);
        if (framesReceived(a, c, f, net.nwid)) lastDelivered = net.sim.now();
    }
    EXPECT_LE(lastDelivered, bound) << "a revoked member's frames were delivered past the bound";
    EXPECT_GT(lastDelivered, revokedAt) << "the window did not apply (frames refused at once)";
    ASSERT_TRUE(net.talk(a, b, 0x50)) << "the members still in the network lost each other";
}

// The controller's own node as a member asks in process, and a refresh
// for it goes there too; refreshes for networks of another controller or
// to reserved addresses are refused.
TEST(ControllerScenarioTest, ControllerNodeIsAMemberLikeAnyOther) {
    ControlledNetwork net;
    SimNode& self = net.ctlNode;
    SIM_ASSERT_UNTIL(net.sim, 20000, "online", [&] { return self.online(); });
    ASSERT_EQ(ResultCode::OK, self.engine().joinNetwork(net.nwid));
    SIM_ASSERT_UNTIL(net.sim, 15000, "refused in process",
                     [&] { return statusOf(self, net.nwid) == int(NetworkStatus::ACCESS_DENIED); });
    net.setAuthorized(self, true);
    SIM_ASSERT_UNTIL(net.sim, 1000, "configured through the refresh",
                     [&] { return statusOf(self, net.nwid) == int(NetworkStatus::OK); });

    const uint64_t foreign = (net.a.address() << 24) | 1;
    EXPECT_EQ(ResultCode::UNSUPPORTED_OPERATION, self.engine().sendConfigRefresh(net.sim.now(), net.a.address(), foreign));
    EXPECT_EQ(ResultCode::UNSUPPORTED_OPERATION, self.engine().sendConfigRefresh(net.sim.now(), 0, net.nwid));
}

}  // namespace
}  // namespace sim
}  // namespace kv
