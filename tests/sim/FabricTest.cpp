#include <algorithm>
#include <map>

#include "sim/ScenarioSupport.hpp"

namespace kv {
namespace sim {
namespace {

// A bare host that records what reaches it.
class Probe : public FabricHost {
public:
    explicit Probe(std::string name) : name_(std::move(name)) {}
    const std::string& hostName() const override { return name_; }
    void receiveDatagram(const InetAddress& local, const InetAddress& remote, const uint8_t*, unsigned) override {
        got.push_back(std::make_pair(local, remote));
    }
    std::vector<std::pair<InetAddress, InetAddress>> got;

private:
    std::string name_;
};

InetAddress ip(const char* text, unsigned port) { return InetAddress::fromIpString(text, port); }

struct Net {
    EventQueue q;
    SimRng rng{7};
    Fabric f{q, rng};
    Probe inside{"inside"}, out1{"out1"}, out2{"out2"};
    NatBox* nat;

    explicit Net(const NatSpec& natSpec) {
        nat = &f.addNat("nat", f.internet(), ip("198.18.1.1", 0), natSpec, LinkSpec().delay(1));
        f.attach(inside, nat->inside(), ip("10.0.0.2", 9993), LinkSpec().delay(1));
        f.attach(out1, f.internet(), ip("198.18.2.1", 9993), LinkSpec().delay(1));
        f.attach(out2, f.internet(), ip("198.18.2.2", 9993), LinkSpec().delay(1));
    }
    void run() {
        while (q.step()) {
        }
    }
    void send(FabricHost& from, const InetAddress& to, unsigned ttl = 0) {
        const uint8_t b[40] = {};
        f.send(from, InetAddress(), to, b, sizeof(b), ttl);
        run();
    }
};

// The external port the outside hosts see, and who can answer through it.
TEST(FabricTest, NatMappingAndFilteringBehaviours) {
    struct Case {
        const char* label;
        NatSpec natSpec;
        bool samePortForBoth;     // one mapping serves both remotes
        bool strangerGetsIn;      // out2, never contacted, reaches inside through out1's mapping
        bool otherPortGetsIn;     // out1 from another port reaches inside
    };
    const Case cases[] = {
        {"endpoint-independent mapping, port-restricted filter", NatSpec::endpointIndependent(), true, false, false},
        {"endpoint-independent mapping and filter",
         NatSpec::endpointIndependent().filter(NatFiltering::ENDPOINT_INDEPENDENT), true, true, true},
        {"address-restricted filter", NatSpec::endpointIndependent().filter(NatFiltering::ADDRESS_DEPENDENT), true,
         false, true},
        {"symmetric", NatSpec::symmetric(), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Net n(c.natSpec);
        n.send(n.inside, ip("198.18.2.1", 9993));
        n.send(n.inside, ip("198.18.2.2", 9993));
        ASSERT_EQ(1u, n.out1.got.size());
        ASSERT_EQ(1u, n.out2.got.size());
        const InetAddress seen1 = n.out1.got[0].second, seen2 = n.out2.got[0].second;
        EXPECT_TRUE(seen1.ipsEqual(n.nat->external()));
        EXPECT_EQ(c.samePortForBoth, seen1.port() == seen2.port());

        n.send(n.out1, seen1);
        EXPECT_EQ(1u, n.inside.got.size()) << "the contacted remote answers";
        EXPECT_EQ(ip("10.0.0.2", 9993), n.inside.got.back().first);

        // A host never contacted through out1's mapping tries it.
        Probe stranger("stranger");
        n.f.attach(stranger, n.f.internet(), ip("198.18.3.3", 9993), LinkSpec());
        n.send(stranger, seen1);
        EXPECT_EQ(c.strangerGetsIn ? 2u : 1u, n.inside.got.size());
        const size_t before = n.inside.got.size();
        const uint8_t b[40] = {};
        n.f.send(n.out1, ip("198.18.2.1", 4444), seen1, b, sizeof(b), 0);
        n.run();
        n.f.detach(stranger);
        EXPECT_EQ(before + (c.otherPortGetsIn ? 1 : 0), n.inside.got.size());
    }
}

TEST(FabricTest, MappingsDieWhenIdleAndTtlRunsOutOnTheWay) {
    Net n(NatSpec::endpointIndependent().timeout(30000));
    n.send(n.inside, ip("198.18.2.1", 9993));
    const InetAddress seen = n.out1.got.at(0).second;
    n.q.advanceTo(n.q.now() + 29000);
    n.send(n.out1, seen);
    EXPECT_EQ(1u, n.inside.got.size());
    // Only outbound traffic refreshes: 30 s after the last one it is gone.
    n.q.advanceTo(n.q.now() + 31000);
    n.send(n.out1, seen);
    EXPECT_EQ(1u, n.inside.got.size());
    EXPECT_EQ(1u, n.nat->filteredCount());

    // TTL 2 opens the NAT but dies in the Internet's transit hops.
    Net m(NatSpec::endpointIndependent());
    m.send(m.inside, ip("198.18.2.1", 9993), 2);
    EXPECT_TRUE(m.out1.got.empty());
    EXPECT_EQ(1u, m.f.count(Fate::TTL_EXPIRED));
    EXPECT_EQ(1u, m.nat->mappingCount());
}

// A scenario depends only on its seed: the same seed gives the same
// datagrams at the same times; another seed gives another run.
TEST(FabricTest, SameSeedReplaysTheSameRun) {
    auto run = [](uint64_t seed) {
        Simulation sim(SimOptions().seedExactly(seed).roots(2).leafLink(LinkSpec().delay(5).jitter(10).lossRate(0.05)).quiet());
        NatBox& nat = sim.addNat("nat", NatSpec::endpointIndependent());
        SimNode& a = sim.addLeaf("a", LeafOptions().behind(nat));
        SimNode& b = sim.addLeaf("b");
        a.engine().joinNetwork(SIM_TEST_NWID);
        b.engine().joinNetwork(SIM_TEST_NWID);
        sim.every(700, [&] {
            sendFrame(a, b, framePayload(300, 1));
            return true;
        });
        sim.runFor(60000);
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> trace;
        for (const DatagramRecord* r : sim.fabric().history()) trace.emplace_back(r->sentAt, r->bytes);
        return trace;
    };
    // Both runs share the process, so anything the engines kept per process
    // (a keep-alive counter, a hook left installed) would show as a
    // difference in the second run.
    const auto first = run(42), again = run(42), other = run(43);
    ASSERT_GT(first.size(), 100u);
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const auto& r) { return r.second.size() == 4; }))
        << "the run should include keep-alive datagrams";
    ASSERT_EQ(first.size(), again.size());
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i] != again[i]) {
            ADD_FAILURE() << "record " << i << " differs: t " << first[i].first << " vs " << again[i].first << " len "
                          << first[i].second.size() << " vs " << again[i].second.size();
            break;
        }
    }
    EXPECT_FALSE(first == other);
}

}  // namespace
}  // namespace sim
}  // namespace kv
