#include <algorithm>
#include <cstring>
#include <set>

#include "core/MulticastGroup.hpp"
#include "sim/ScenarioSupport.hpp"
#include "sim/harness/TestController.hpp"

namespace kv {
namespace sim {
namespace {

NetworkRecord networkRecord(SimNode& n, uint64_t nwid) {
    NetworkRecord out;
    std::memset(&out, 0, sizeof(out));
    out.status = -1;
    if (NetworkRecord* r = n.engine().queryNetwork(nwid)) {
        std::memcpy(&out, r, sizeof(out));
        NodeEngine::freeQueryResult(r);
    }
    return out;
}

// Members of the built-in test network find each other by broadcast ARP
// (delivered only to the node that owns the address, whose subscription
// the roots passed on) and then exchange unicast frames both ways.
TEST(NetworkScenarioTest, TestNetworkMembersResolveByArpAndExchangeFrames) {
    Simulation sim(SimOptions().roots(2));
    NatBox& nat = sim.addNat("nat", NatSpec::endpointIndependent());
    SimNode& a = sim.addLeaf("a");
    SimNode& b = sim.addLeaf("b", LeafOptions().behind(nat));
    SimNode& c = sim.addLeaf("c");
    for (SimNode* n : {&a, &b, &c}) {
        ASSERT_EQ(ResultCode::OK, n->engine().joinNetwork(SIM_TEST_NWID));
        ASSERT_NO_FATAL_FAILURE(subscribeToOwnArp(*n, SIM_TEST_NWID));
        EXPECT_EQ(int(NetworkStatus::OK), networkRecord(*n, SIM_TEST_NWID).status);
    }
    SIM_ASSERT_UNTIL(sim, 20000, "online", [&] { return a.online() && b.online() && c.online(); });
    // Members announce their groups to a root when they first hear it;
    // those announcements need a round trip to land.
    sim.runFor(1000);

    const InetAddress aIp = assignedV4(a, SIM_TEST_NWID), bIp = assignedV4(b, SIM_TEST_NWID);
    const std::vector<uint8_t> who = arpRequest(a, aIp, bIp, SIM_TEST_NWID);
    ASSERT_EQ(ResultCode::OK, a.engine().processLocalFrame(sim.now(), SIM_TEST_NWID, macOf(a), 0xffffffffffffULL,
                                                           ETHERTYPE_ARP, 0, who.data(), unsigned(who.size())));
    SIM_ASSERT_UNTIL(sim, 5000, "b hears a's ARP request",
                     [&] { return framesOfType(b, SIM_TEST_NWID, ETHERTYPE_ARP, who) == 1; });
    const DeliveredFrame& heard = b.frames().back();
    EXPECT_EQ(0xffffffffffffULL, heard.destMac);
    EXPECT_EQ(macOf(a), heard.sourceMac);
    sim.runFor(3000);
    EXPECT_EQ(0u, framesOfType(c, SIM_TEST_NWID, ETHERTYPE_ARP, who)) << "c does not own the address";

    // b's answer goes back to the MAC it learned, and then data flows.
    std::vector<uint8_t> reply = who;
    reply[7] = 2;
    ASSERT_EQ(ResultCode::OK, sendFrame(b, a, reply, SIM_TEST_NWID, ETHERTYPE_ARP));
    SIM_ASSERT_UNTIL(sim, 5000, "a gets the ARP reply", [&] { return framesReceived(a, b, reply) == 1; });
    for (int i = 0; i < 5; ++i) {
        const std::vector<uint8_t> ab = framePayload(400, uint8_t(i)), ba = framePayload(300, uint8_t(0x80 + i));
        ASSERT_EQ(ResultCode::OK, sendFrame(a, b, ab));
        ASSERT_EQ(ResultCode::OK, sendFrame(b, a, ba));
        SIM_ASSERT_UNTIL(sim, 5000, "frames both ways",
                         [&] { return framesReceived(b, a, ab) == 1 && framesReceived(a, b, ba) == 1; });
        sim.runFor(1000);
    }
    EXPECT_TRUE(std::none_of(c.frames().begin(), c.frames().end(),
                             [&](const DeliveredFrame& f) { return f.etherType == SIM_ETHERTYPE_IPV4; }));
}

// A private network whose controller runs inside one node: members get
// their configuration and certificate, a member whose certificate the
// other side missed is asked for it (ERR_CERT_REQUIRED) and answers with
// OP_MEMBERSHIP_CERT, and a node the controller refuses gets nowhere.
struct PrivateNetwork {
    Simulation sim{SimOptions().roots(2)};
    SimNode& ctlNode = sim.addLeaf("controller");
    uint64_t nwid = (ctlNode.address() << 24) | 0x00a1b2ULL;
    TestController ctl{nwid, "scenario-net"};
    std::vector<SimNode*> members;
    SimNode* outsider = nullptr;

    explicit PrivateNetwork(unsigned memberCount, unsigned recipientLimit = 32, bool passiveBridging = false) {
        ctlNode.engine().setLocalController(&ctl);
        ctl.setRecipientLimit(recipientLimit);
        ctl.setPassiveBridging(passiveBridging);
        for (unsigned i = 0; i < memberCount; ++i) {
            char name[16];
            std::snprintf(name, sizeof(name), "m%u", i);
            members.push_back(&sim.addLeaf(name));
            ctl.allow(members.back()->address());
        }
        outsider = &sim.addLeaf("outsider");
    }
    void joinAll() {
        for (SimNode* n : members) ASSERT_EQ(ResultCode::OK, n->engine().joinNetwork(nwid));
        ASSERT_EQ(ResultCode::OK, outsider->engine().joinNetwork(nwid));
        SIM_ASSERT_UNTIL(sim, 40000, "members configured, outsider refused", [&] {
            for (SimNode* n : members)
                if (networkRecord(*n, nwid).status != int(NetworkStatus::OK)) return false;
            return networkRecord(*outsider, nwid).status == int(NetworkStatus::ACCESS_DENIED);
        });
    }
    ~PrivateNetwork() { ctlNode.engine().setLocalController(nullptr); }
};

TEST(NetworkScenarioTest, PrivateNetworkHandsOutConfigurationsAndChecksCertificates) {
    PrivateNetwork net(2);
    ASSERT_NO_FATAL_FAILURE(net.joinAll());
    SimNode& a = *net.members[0];
    SimNode& b = *net.members[1];
    const NetworkRecord ra = networkRecord(a, net.nwid);
    EXPECT_EQ(int(NetworkType::PRIVATE), ra.type);
    EXPECT_STREQ("scenario-net", ra.name);
    ASSERT_EQ(1u, ra.assignedAddressCount);
    EXPECT_TRUE(InetAddress(ra.assignedAddresses[0]).toString().rfind("10.77.", 0) == 0);
    char confName[64];
    std::snprintf(confName, sizeof(confName), "networks.d/%.16llx.conf", (unsigned long long)net.nwid);
    EXPECT_GT(a.store()[confName].size(), 1u) << "the received configuration is stored";

    // Everything carrying a's certificate to b is lost for the first 20 s,
    // so b sees a's plain frames first and asks for the certificate.
    const uint64_t until = net.sim.now() + 20000;
    net.sim.fabric().dropRule = [&](const DatagramRecord& r) {
        if (net.sim.now() >= until) return false;
        const DecodedDatagram d = net.sim.decode(r);
        return d.source == a.address() && d.destination == b.address() &&
               (d.opcode == OP_MEMBERSHIP_CERT || d.opcode == OP_EXT_FRAME);
    };
    std::vector<std::vector<uint8_t>> sent;
    net.sim.every(2000, [&] {
        sent.push_back(framePayload(120, uint8_t(sent.size())));
        sendFrame(a, b, sent.back(), net.nwid);
        return sent.size() < 30;
    });
    SIM_ASSERT_UNTIL(net.sim, 60000, "a frame from a delivered at b", [&] {
        return std::any_of(sent.begin(), sent.end(),
                           [&](const std::vector<uint8_t>& f) { return framesReceived(b, a, f, net.nwid) > 0; });
    });
    const auto certRequired = net.sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
        return r.from == &b && r.to == &a && d.opcode == OP_ERROR && d.payload.size() >= 18 &&
               d.payload[0] == OP_FRAME && d.payload[9] == ERR_CERT_REQUIRED;
    });
    ASSERT_GE(certRequired.size(), 1u);
    const auto certs = net.sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
        return r.from == &a && r.to == &b && d.opcode == OP_MEMBERSHIP_CERT && r.fate == Fate::DELIVERED &&
               r.sentAt >= certRequired.front()->doneAt;
    });
    EXPECT_GE(certs.size(), 1u) << "a answered ERR_CERT_REQUIRED with its certificate";
    // From then on every frame gets through.
    net.sim.runFor(10000);
    const std::vector<uint8_t> last = framePayload(99, 0xee);
    ASSERT_EQ(ResultCode::OK, sendFrame(a, b, last, net.nwid));
    ASSERT_EQ(ResultCode::OK, sendFrame(b, a, last, net.nwid));
    SIM_ASSERT_UNTIL(net.sim, 5000, "frames both ways", [&] {
        return framesReceived(b, a, last, net.nwid) == 1 && framesReceived(a, b, last, net.nwid) == 1;
    });

    // The outsider has no configuration and no certificate: its frames are
    // refused with ERR_CERT_REQUIRED and never delivered.
    SimNode& z = *net.outsider;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> f = framePayload(80, uint8_t(0x70 + i));
        z.engine().processLocalFrame(net.sim.now(), net.nwid, macOf(z, net.nwid), macOf(a, net.nwid),
                                     SIM_ETHERTYPE_IPV4, 0, f.data(), unsigned(f.size()));
        net.sim.runFor(3000);
    }
    EXPECT_TRUE(std::none_of(a.frames().begin(), a.frames().end(),
                             [&](const DeliveredFrame& f) { return f.sourceMac == macOf(z, net.nwid); }));
    EXPECT_TRUE(std::none_of(b.frames().begin(), b.frames().end(),
                             [&](const DeliveredFrame& f) { return f.sourceMac == macOf(z, net.nwid); }));
}

// With more subscribers than the recipient limit, each multicast frame
// reaches exactly `limit` of them, picked at random.
TEST(NetworkScenarioTest, MulticastBeyondRecipientLimitReachesExactlyTheLimit) {
    constexpr unsigned LIMIT = 3;
    PrivateNetwork net(8, LIMIT);
    ASSERT_NO_FATAL_FAILURE(net.joinAll());
    const MulticastGroup group(MacAddress(0x01005e0a0b0cULL), 0);
    SimNode& sender = *net.members[0];
    for (size_t i = 1; i < net.members.size(); ++i)
        ASSERT_EQ(ResultCode::OK, net.members[i]->engine().subscribeMulticast(net.nwid, group.mac().toInt(), group.adi()));
    net.sim.runFor(30000);

    std::set<const SimNode*> everReached;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::vector<uint8_t> f = framePayload(200, uint8_t(0x90 + round));
        ASSERT_EQ(ResultCode::OK, sender.engine().processLocalFrame(net.sim.now(), net.nwid, macOf(sender, net.nwid),
                                                                    group.mac().toInt(), SIM_ETHERTYPE_IPV4, 0,
                                                                    f.data(), unsigned(f.size())));
        net.sim.runFor(8000);
        unsigned reached = 0;
        for (size_t i = 1; i < net.members.size(); ++i) {
            const size_t n = std::count_if(net.members[i]->frames().begin(), net.members[i]->frames().end(),
                                           [&](const DeliveredFrame& d) {
                                               return d.data == f && d.destMac == group.mac().toInt();
                                           });
            EXPECT_LE(n, 1u);
            if (n) {
                ++reached;
                everReached.insert(net.members[i]);
            }
        }
        EXPECT_EQ(LIMIT, reached);
    }
    EXPECT_GT(everReached.size(), LIMIT) << "recipients are drawn at random each time";
}

// A member bridging a host that is not a node (its MAC is outside the
// network's range): with bridging permitted, the host's frame reaches the
// other member, which learns the route and sends its answer to the bridge,
// which hands it to its port for the host. Without permission the bridge
// itself sends nothing.
TEST(NetworkScenarioTest, BridgedHostIsReachedThroughItsBridgeOnlyWhenBridgingIsPermitted) {
    for (bool permitted : {true, false}) {
        SCOPED_TRACE(permitted ? "passive bridging on" : "bridging not permitted");
        PrivateNetwork net(2, 32, permitted);
        ASSERT_NO_FATAL_FAILURE(net.joinAll());
        SimNode& a = *net.members[0];
        SimNode& bridge = *net.members[1];
        EXPECT_EQ(permitted ? 1 : 0, networkRecord(bridge, net.nwid).bridge);
        // Both know each other first, so certificates are in place.
        const std::vector<uint8_t> hello = framePayload(50, 0x01);
        ASSERT_EQ(ResultCode::OK, sendFrame(a, bridge, hello, net.nwid));
        ASSERT_EQ(ResultCode::OK, sendFrame(bridge, a, hello, net.nwid));
        SIM_ASSERT_UNTIL(net.sim, 20000, "members talk", [&] {
            return framesReceived(bridge, a, hello, net.nwid) && framesReceived(a, bridge, hello, net.nwid);
        });

        const uint64_t host = 0x02aabbccddeeULL;
        const std::vector<uint8_t> fromHost = framePayload(150, 0x02);
        ASSERT_EQ(ResultCode::OK,
                  bridge.engine().processLocalFrame(net.sim.now(), net.nwid, host, macOf(a, net.nwid),
                                                    SIM_ETHERTYPE_IPV4, 0, fromHost.data(), unsigned(fromHost.size())));
        auto hostFrameAtA = [&] {
            return std::count_if(a.frames().begin(), a.frames().end(), [&](const DeliveredFrame& f) {
                return f.sourceMac == host && f.destMac == macOf(a, net.nwid) && f.data == fromHost;
            });
        };
        if (!permitted) {
            const uint64_t before = net.sim.fabric().sentCount();
            net.sim.runFor(5000);
            EXPECT_EQ(0, hostFrameAtA());
            EXPECT_TRUE(net.sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
                                   return r.from == &bridge && r.seq >= before && d.opcode == OP_EXT_FRAME;
                               }).empty());
            continue;
        }
        SIM_ASSERT_UNTIL(net.sim, 5000, "the host's frame at a", [&] { return hostFrameAtA() == 1; });

        const std::vector<uint8_t> answer = framePayload(120, 0x03);
        ASSERT_EQ(ResultCode::OK, a.engine().processLocalFrame(net.sim.now(), net.nwid, macOf(a, net.nwid), host,
                                                               SIM_ETHERTYPE_IPV4, 0, answer.data(),
                                                               unsigned(answer.size())));
        SIM_ASSERT_UNTIL(net.sim, 5000, "the answer at the bridge's port, for the host", [&] {
            return std::any_of(bridge.frames().begin(), bridge.frames().end(), [&](const DeliveredFrame& f) {
                return f.destMac == host && f.sourceMac == macOf(a, net.nwid) && f.data == answer;
            });
        });
    }
}

// A network that names a relay: members that cannot reach each other
// directly send through the relay rather than a root, and the relay counts
// as upstream for their ping pass. A member only uses a relay whose
// identity it knows (nothing asks the roots for it), so these members have
// it in their identity cache, as after an earlier contact.
TEST(NetworkScenarioTest, ConfiguredRelayCarriesTrafficInsteadOfRoots) {
    Simulation sim(SimOptions().roots(2));
    SimNode& ctlNode = sim.addLeaf("controller");
    SimNode& relay = sim.addLeaf("relay");
    const uint64_t nwid = (ctlNode.address() << 24) | 0x00c0deULL;
    TestController ctl(nwid, "relayed-net");
    ctlNode.engine().setLocalController(&ctl);
    ctl.addRelay(relay.address(), sim.fabric().interfacesOf(relay).front());
    NatBox& natA = sim.addNat("natA", NatSpec::symmetric().ports(30000, 0));
    NatBox& natB = sim.addNat("natB", NatSpec::symmetric().ports(30000, 0));
    SimNode& a = sim.addLeaf("a", LeafOptions().behind(natA).stopped());
    SimNode& b = sim.addLeaf("b", LeafOptions().behind(natB).stopped());
    char cached[32];
    std::snprintf(cached, sizeof(cached), "iddb.d/%.10llx", (unsigned long long)relay.address());
    for (SimNode* n : {&a, &b}) {
        n->store()[cached] = relay.identity().toString(false);
        n->start();
        ctl.allow(n->address());
        ASSERT_EQ(ResultCode::OK, n->engine().joinNetwork(nwid));
    }
    SIM_ASSERT_UNTIL(sim, 40000, "configured", [&] {
        return networkRecord(a, nwid).status == int(NetworkStatus::OK) &&
               networkRecord(b, nwid).status == int(NetworkStatus::OK);
    });
    // The first frames find the relay unheard (it becomes a peer then) and
    // go through a root; the next ping pass says HELLO to the relay.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sent;
    uint32_t serial = 0;
    sim.every(2000, [&] {
        sent.emplace_back(sim.now(), uniquePayload(100, serial++));
        sendFrame(a, b, sent.back().second, nwid);
        sendFrame(b, a, uniquePayload(60, serial++), nwid);
        return sent.size() < 30;
    });
    SIM_ASSERT_UNTIL(sim, 30000, "in touch with the relay",
                     [&] { return a.hasActivePathTo(relay.address()) && b.hasActivePathTo(relay.address()); });
    const uint64_t relayed = sim.now() + 1000;
    sim.runFor(70000);
    size_t delivered = 0, later = 0;
    for (const auto& f : sent) {
        delivered += framesReceived(b, a, f.second, nwid) ? 1 : 0;
        later += f.first >= relayed ? 1 : 0;
    }
    EXPECT_EQ(sent.size(), delivered);
    const auto viaRelay = sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
        return r.sentAt >= relayed && r.from == &relay && r.to == &b && d.opcode == OP_FRAME && d.hops == 1;
    });
    const auto viaRoots = sim.datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
        return r.sentAt >= relayed && (r.from == &sim.root(0) || r.from == &sim.root(1)) && d.opcode == OP_FRAME;
    });
    ASSERT_GT(later, 10u);
    EXPECT_EQ(later, viaRelay.size());
    EXPECT_TRUE(viaRoots.empty());
    ctlNode.engine().setLocalController(nullptr);
}

}  // namespace
}  // namespace sim
}  // namespace kv
