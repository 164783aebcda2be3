// The controller inside a node of the simulator, with real engines as its
// members: authorising lets a member in at once (the refresh), and after a
// revocation the others refuse the revoked member's frames within 2 s,
// even when it never learns of it and keeps its old certificate.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "controller/NetworkController.hpp"
#include "sim/ScenarioSupport.hpp"

namespace kv {
namespace sim {
namespace {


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

TEST(ControllerScenarioTest, AuthorisedAtOnceAndRevokedMemberRefusedWithinTwoSeconds) {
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

    // From here c does not cooperate: it never hears from the controller
    // again (no refresh, no answer), so it keeps its configuration and its
    // last certificate, and goes on sending to a and b.
    const std::vector<InetAddress> ctlIps = net.sim.fabric().interfacesOf(net.ctlNode);
    const std::vector<InetAddress> cIps = net.sim.fabric().interfacesOf(c);
    auto toAny = [](const std::vector<InetAddress>& ips, const InetAddress& dst) {
        for (const InetAddress& ip : ips)
            if (ip.ipsEqual(dst)) return true;
        return false;
    };
    net.sim.fabric().dropRule = [&](const DatagramRecord& d) {
        return (d.from == &net.ctlNode && toAny(cIps, d.dst)) || (d.from == &c && toAny(ctlIps, d.dst));
    };
    const uint64_t revokedAt = net.sim.now();
    net.setAuthorized(c, false);
    uint64_t lastAtA = 0, lastAtB = 0;
    for (uint32_t i = 0; net.sim.now() < revokedAt + 10000; ++i) {
        const std::vector<uint8_t> f = uniquePayload(80, 0x40000000u + i);
        sendFrame(c, a, f, net.nwid);
        sendFrame(c, b, f, net.nwid);
        net.sim.runFor(100);
        if (framesReceived(a, c, f, net.nwid)) lastAtA = net.sim.now();
        if (framesReceived(b, c, f, net.nwid)) lastAtB = net.sim.now();
    }
    EXPECT_EQ(int(NetworkStatus::OK), statusOf(c, net.nwid)) << "c heard of its revocation: not the case under test";
    EXPECT_LE(lastAtA, revokedAt + 2000) << "a took a revoked member's frames more than 2 s after the revocation";
    EXPECT_LE(lastAtB, revokedAt + 2000) << "b took a revoked member's frames more than 2 s after the revocation";
    std::printf("revoked member's last frame taken %lld ms after the revocation\n",
                static_cast<long long>(std::max(lastAtA, lastAtB)) - static_cast<long long>(revokedAt));
    ASSERT_TRUE(net.talk(a, b, 0x50)) << "the members still in the network lost each other";

    // Authorised again, c gets a certificate newer than the revocation's
    // threshold and is let in at once, though the list still names it.
    net.sim.fabric().dropRule = nullptr;
    net.setAuthorized(c, true);
    const uint64_t revision = net.ctl->network(net.nwid).revision;
    SIM_ASSERT_UNTIL(net.sim, 15000, "c configured again", [&] {
        NetworkRecord* r = c.engine().queryNetwork(net.nwid);
        const bool fresh = r && r->netconfRevision == revision;
        if (r) NodeEngine::freeQueryResult(r);
        return fresh;
    });
    // The first frame may be refused (a still holds the old certificate) and
    // makes c present the new one, as a retransmission would.
    bool readmitted = false;
    for (uint32_t i = 0; i < 20 && !readmitted; ++i) {
        const std::vector<uint8_t> f = uniquePayload(80, 0x50000000u + i);
        sendFrame(c, a, f, net.nwid);
        net.sim.runFor(250);
        readmitted = framesReceived(a, c, f, net.nwid) > 0;
    }
    EXPECT_TRUE(readmitted) << "a re-authorised member stayed refused";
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
