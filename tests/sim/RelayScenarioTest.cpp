#include "sim/ScenarioSupport.hpp"

namespace kv {
namespace sim {
namespace {

// Two leaves, each behind its own NAT, on the built-in test network, once
// both are online.
struct NatPair {
    Simulation sim;
    NatBox& natA;
    NatBox& natB;
    SimNode& a;
    SimNode& b;

    NatPair(const NatSpec& specA, const NatSpec& specB)
        : sim(SimOptions().roots(2)),
          natA(sim.addNat("natA", specA)),
          natB(sim.addNat("natB", specB)),
          a(sim.addLeaf("a", LeafOptions().behind(natA))),
          b(sim.addLeaf("b", LeafOptions().behind(natB))) {}

    void bringUp() {
        a.engine().joinNetwork(SIM_TEST_NWID);
        b.engine().joinNetwork(SIM_TEST_NWID);
        SIM_ASSERT_UNTIL(sim, 20000, "both leaves online", [&] { return a.online() && b.online(); });
    }
};

TEST(RelayScenarioTest, FirstFrameFindsPeerByWhoisAndTravelsThroughRoot) {
    NatPair p(NatSpec::endpointIndependent(), NatSpec::endpointIndependent());
    ASSERT_NO_FATAL_FAILURE(p.bringUp());
    ASSERT_FALSE(p.a.hasPeer(p.b.address()));
    const std::vector<uint8_t> body = framePayload(200, 0x11);
    ASSERT_EQ(ResultCode::OK, sendFrame(p.a, p.b, body));
    SIM_ASSERT_UNTIL(p.sim, 5000, "b receives a's frame", [&] { return framesReceived(p.b, p.a, body) == 1; });

    const DeliveredFrame& f = p.b.frames().back();
    EXPECT_EQ(macOf(p.b), f.destMac);
    EXPECT_EQ(SIM_ETHERTYPE_IPV4, f.etherType);

    // a asked a root who b is, and both learned each other's identity.
    size_t whois = 0;
    for (unsigned r = 0; r < p.sim.rootCount(); ++r)
        whois += packetsSeen(p.sim, OP_WHOIS, p.a.address(), p.sim.root(r).address());
    EXPECT_GE(whois, 1u);
    EXPECT_TRUE(p.a.hasPeer(p.b.address()));
    EXPECT_TRUE(p.b.hasPeer(p.a.address()));
    // The frame reached b relayed by a root (one hop), not straight.
    EXPECT_EQ(1u, packetsSeen(p.sim, OP_FRAME, p.a.address(), p.b.address(), 1, &p.b));
    EXPECT_EQ(0u, packetsSeen(p.sim, OP_FRAME, p.a.address(), p.b.address(), 0, &p.b));
}

// A relayed packet makes the root introduce the pair. The side that does
// not know the other yet only asks who it is, so it is the introduction
// 30 s later, with traffic still relayed, that gets both sides' contact
// attempts going: each opens its own NAT, and HELLO/OK over the opened
// mappings gives a direct path that later frames take.
TEST(RelayScenarioTest, IntroductionTurnsRelayIntoDirectPathThroughEndpointIndependentNats) {
    NatPair p(NatSpec::endpointIndependent().timeout(30000), NatSpec::endpointIndependent().timeout(30000));
    ASSERT_NO_FATAL_FAILURE(p.bringUp());
    // Steady traffic both ways, a frame each way every two seconds, as an
    // application's keeps the relay (and so the introductions) going.
    bool direct = false;
    uint32_t tag = 0;
    p.sim.every(2000, [&] {
        sendFrame(p.a, p.b, uniquePayload(100, tag++));
        sendFrame(p.b, p.a, uniquePayload(60, tag++));
        return !direct;
    });
    SIM_ASSERT_UNTIL(p.sim, 90000, "direct path both ways after introductions", [&] {
        return direct = p.a.hasActivePathTo(p.b.address()) && p.b.hasActivePathTo(p.a.address());
    });
    size_t intros = 0;
    for (unsigned r = 0; r < p.sim.rootCount(); ++r)
        intros += packetsSeen(p.sim, OP_INTRODUCE, p.sim.root(r).address(), p.a.address()) +
                  packetsSeen(p.sim, OP_INTRODUCE, p.sim.root(r).address(), p.b.address());
    EXPECT_GE(intros, 2u);
    EXPECT_EQ(0u, intros % 2) << "each introduction is told to both sides";
    // The direct path is b's NAT's outside address as a sees it.
    const PeerRecord toB = p.a.peer(p.b.address());
    ASSERT_GE(toB.pathCount, 1u);
    EXPECT_TRUE(InetAddress(toB.paths[0].address).ipsEqual(p.natB.external()));
    p.sim.runFor(1000);
    const size_t directBefore = packetsSeen(p.sim, OP_FRAME, p.a.address(), p.b.address(), 0, &p.b);

    const std::vector<uint8_t> second = framePayload(300, 0x22);
    ASSERT_EQ(ResultCode::OK, sendFrame(p.a, p.b, second));
    SIM_ASSERT_UNTIL(p.sim, 2000, "second frame", [&] { return framesReceived(p.b, p.a, second) == 1; });
    EXPECT_EQ(directBefore + 1, packetsSeen(p.sim, OP_FRAME, p.a.address(), p.b.address(), 0, &p.b))
        << "the frame went direct";

    // Sparse traffic, a frame each way every 100 s, through NATs that forget
    // a mapping after 30 s idle: the keep-alives hold the mappings open, so
    // every frame still goes direct.
    for (int i = 0; i < 6; ++i) {
        p.sim.runFor(100000);
        const std::vector<uint8_t> late = framePayload(64, uint8_t(0x40 + i));
        const size_t direct = packetsSeen(p.sim, OP_FRAME, p.a.address(), p.b.address(), 0, &p.b);
        ASSERT_EQ(ResultCode::OK, sendFrame(p.a, p.b, late));
        ASSERT_EQ(ResultCode::OK, sendFrame(p.b, p.a, late));
        SIM_ASSERT_UNTIL(p.sim, 2000, "sparse frames", [&] {
            return framesReceived(p.b, p.a, late) == 1 && framesReceived(p.a, p.b, late) == 1;
        });
        EXPECT_EQ(direct + 1, packetsSeen(p.sim, OP_FRAME, p.a.address(), p.b.address(), 0, &p.b))
            << "frame " << i << " went direct";
    }
}

// Behind symmetric NATs each new remote gets a new external port, so the
// addresses the root saw are useless to the other side: no direct path
// forms and every frame keeps going through the root.
TEST(RelayScenarioTest, SymmetricNatsStayRelayed) {
    NatPair p(NatSpec::symmetric(), NatSpec::symmetric());
    ASSERT_NO_FATAL_FAILURE(p.bringUp());
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> body = framePayload(120, uint8_t(0x30 + i));
        ASSERT_EQ(ResultCode::OK, sendFrame(p.a, p.b, body));
        SIM_ASSERT_UNTIL(p.sim, 5000, "relayed frame", [&] { return framesReceived(p.b, p.a, body) == 1; });
        p.sim.runFor(10000);
    }
    EXPECT_FALSE(p.a.hasActivePathTo(p.b.address()));
    EXPECT_FALSE(p.b.hasActivePathTo(p.a.address()));
    EXPECT_EQ(0u, packetsSeen(p.sim, OP_FRAME, p.a.address(), p.b.address(), 0, &p.b));
    EXPECT_EQ(4u, packetsSeen(p.sim, OP_FRAME, p.a.address(), p.b.address(), 1, &p.b));
    EXPECT_GT(p.natA.filteredCount() + p.natB.filteredCount(), 0u) << "the contact attempts were filtered";
}

// Which NAT pairings hole punching gets through. A symmetric NAT that
// hands out ports in sequence is beaten by the contact attempts on ports
// +1 to +3 (its next mapping lands there); one that picks ports at random
// is not, and the pair stays relayed.
TEST(RelayScenarioTest, NatPairingDecidesWhetherADirectPathForms) {
    struct Case {
        const char* label;
        NatSpec a, b;
        bool direct;
    };
    const Case cases[] = {
        {"both endpoint-independent", NatSpec::endpointIndependent(), NatSpec::endpointIndependent(), true},
        {"symmetric with sequential ports / endpoint-independent", NatSpec::symmetric(),
         NatSpec::endpointIndependent(), true},
        {"endpoint-independent / symmetric with sequential ports", NatSpec::endpointIndependent(),
         NatSpec::symmetric(), true},
        {"symmetric with random ports / endpoint-independent", NatSpec::symmetric().ports(30000, 0),
         NatSpec::endpointIndependent(), false},
        {"both symmetric with random ports", NatSpec::symmetric().ports(30000, 0), NatSpec::symmetric().ports(30000, 0),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NatPair p(c.a, c.b);
        ASSERT_NO_FATAL_FAILURE(p.bringUp());
        uint32_t tag = 0;
        std::vector<std::vector<uint8_t>> sent;
        p.sim.every(2000, [&] {
            sent.push_back(uniquePayload(100, tag++));
            sendFrame(p.a, p.b, sent.back());
            sendFrame(p.b, p.a, uniquePayload(60, tag++));
            return true;
        });
        const SimWait w = p.sim.runUntil(
            [&] { return p.a.hasActivePathTo(p.b.address()) && p.b.hasActivePathTo(p.a.address()); }, 120000,
            "direct path");
        EXPECT_EQ(c.direct, w.ok) << w.report;
        // Direct or not, the traffic got through.
        p.sim.runFor(3000);
        size_t delivered = 0;
        for (const auto& f : sent) delivered += framesReceived(p.b, p.a, f) ? 1 : 0;
        EXPECT_GE(delivered + 2, sent.size());
    }
}

// With IPv6 on both sides an introduction names the IPv6 addresses, which
// no NAT stands in front of, and the IPv6 path becomes the preferred one;
// an IPv6-only node and an IPv4-only node are never introduced and stay
// relayed through a dual-stack root.
TEST(RelayScenarioTest, IntroductionsPreferIpv6AndNeverMixFamilies) {
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row == 0 ? "both dual-stack behind IPv4 NATs" : "IPv6-only and IPv4-only");
        Simulation sim(SimOptions().roots(2).dualStack());
        NatBox& natA = sim.addNat("natA", NatSpec::symmetric().ports(30000, 0));
        NatBox& natB = sim.addNat("natB", NatSpec::symmetric().ports(30000, 0));
        SimNode& a = sim.addLeaf("a", row == 0 ? LeafOptions().behind(natA).dualStack() : LeafOptions().ipv6Only());
        SimNode& b = sim.addLeaf("b", row == 0 ? LeafOptions().behind(natB).dualStack() : LeafOptions().behind(natB));
        a.engine().joinNetwork(SIM_TEST_NWID);
        b.engine().joinNetwork(SIM_TEST_NWID);
        SIM_ASSERT_UNTIL(sim, 20000, "online", [&] { return a.online() && b.online(); });
        uint32_t tag = 0;
        std::vector<std::vector<uint8_t>> sent;
        sim.every(2000, [&] {
            sent.push_back(uniquePayload(100, tag++));
            sendFrame(a, b, sent.back());
            sendFrame(b, a, uniquePayload(60, tag++));
            return true;
        });
        const SimWait w = sim.runUntil(
            [&] { return a.hasActivePathTo(b.address()) && b.hasActivePathTo(a.address()); }, 90000, "direct path");
        if (row == 0) {
            ASSERT_TRUE(w.ok) << w.report;
            const PeerRecord toB = a.peer(b.address());
            bool preferredV6 = false;
            for (unsigned i = 0; i < toB.pathCount; ++i)
                if (toB.paths[i].preferred) preferredV6 = InetAddress(toB.paths[i].address).isV6();
            EXPECT_TRUE(preferredV6);
        } else {
            EXPECT_FALSE(w.ok);
            size_t intros = 0;
            for (unsigned r = 0; r < sim.rootCount(); ++r)
                intros += packetsSeen(sim, OP_INTRODUCE, sim.root(r).address(), a.address()) +
                          packetsSeen(sim, OP_INTRODUCE, sim.root(r).address(), b.address());
            EXPECT_EQ(0u, intros);
            sim.runFor(3000);
            size_t delivered = 0;
            for (const auto& f : sent) delivered += framesReceived(b, a, f) ? 1 : 0;
            EXPECT_GE(delivered + 2, sent.size()) << "relayed through a dual-stack root";
        }
    }
}

// A NAT reboot forgets every mapping, so b's datagrams leave from a new
// external port that a's NAT filters, and a's go to a port that no longer
// exists. Both sides keep choosing their direct path, which counts as
// active until 249.5 s after it last carried anything, so frames are lost
// both ways until then; after that they go through a root again and a new
// introduction opens a new direct path.
TEST(RelayScenarioTest, TrafficRecoversFromNatRebootOnceTheStalePathExpires) {
    NatPair p(NatSpec::endpointIndependent(), NatSpec::endpointIndependent());
    ASSERT_NO_FATAL_FAILURE(p.bringUp());
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sent;
    uint32_t serial = 0;
    p.sim.every(1000, [&] {
        sent.emplace_back(p.sim.now(), uniquePayload(100, serial++));
        sendFrame(p.a, p.b, sent.back().second);
        sendFrame(p.b, p.a, uniquePayload(70, serial++));
        return true;
    });
    SIM_ASSERT_UNTIL(p.sim, 90000, "direct path",
                     [&] { return p.a.hasActivePathTo(p.b.address()) && p.b.hasActivePathTo(p.a.address()); });
    const InetAddress before = InetAddress(p.a.peer(p.b.address()).paths[0].address);
    p.sim.runFor(5000);
    p.natB.flush();
    const uint64_t rebootAt = p.sim.now();
    p.sim.runFor(420000);

    uint64_t firstAfter = 0;
    size_t late = 0, lateDelivered = 0;
    for (const auto& s : sent) {
        if (s.first < rebootAt || s.first + 3000 > p.sim.now()) continue;
        const bool got = framesReceived(p.b, p.a, s.second) > 0;
        if (got && !firstAfter) firstAfter = s.first;
        if (s.first >= rebootAt + 249500 + 30000) {
            ++late;
            lateDelivered += got ? 1 : 0;
        }
    }
    std::printf("[sim] frames lost for %llu ms after the NAT reboot\n", (unsigned long long)(firstAfter - rebootAt));
    ASSERT_NE(0u, firstAfter);
    EXPECT_LE(firstAfter - rebootAt, 249500u + 10000u);
    ASSERT_GT(late, 60u);
    EXPECT_EQ(late, lateDelivered);
    const PeerRecord toB = p.a.peer(p.b.address());
    bool moved = false;
    for (unsigned i = 0; i < toB.pathCount; ++i)
        if (toB.paths[i].preferred) moved = InetAddress(toB.paths[i].address) != before;
    EXPECT_TRUE(moved) << "the preferred path is b's new external port";
}

}  // namespace
}  // namespace sim
}  // namespace kv
