// The simulator's own speed: simulated seconds per real second for a
// deployment of 1,000 leaves and 4 roots with steady background traffic,
// and unicast frames per second between two engines over the simulated
// fabric (no I/O). Identities are generated before any timing starts.
#include <benchmark/benchmark.h>

#include "bench/BenchContext.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/MacAddress.hpp"
#include "sim/harness/SimIdentities.hpp"
#include "sim/harness/Simulation.hpp"
#include "vnet/Network.hpp"

namespace {

using namespace kv;
using namespace kv::sim;

constexpr unsigned LEAVES = 1000;
constexpr unsigned ROOTS = 4;
constexpr uint64_t NWID = Network::TEST_NETWORK_ID;
// Our tuning: how a deployment of that size is laid out and loaded.
constexpr unsigned LEAVES_PER_NAT = 4;       // three leaves in four sit behind a NAT
constexpr unsigned FRAMES_PER_SECOND = 50;   // background traffic between random pairs
constexpr uint64_t SIMULATED_MS_PER_ITERATION = 10000;

uint64_t macOf(const SimNode& n) { return MacAddress::forNode(n.address(), NWID).toInt(); }

struct Deployment {
    std::unique_ptr<Simulation> sim;
    std::vector<SimNode*> leaves;
    std::vector<uint8_t> frame = std::vector<uint8_t>(200, 0x42);
    double setupSeconds = 0;
};

// Built once per process and reused by every repetition.
Deployment& deployment() {
    static Deployment* d = nullptr;
    if (d) return *d;
    const auto t0 = std::chrono::steady_clock::now();
    preparePoolIdentities(1 + ROOTS + LEAVES + 16);
    const auto t1 = std::chrono::steady_clock::now();
    d = new Deployment();
    d->sim.reset(new Simulation(SimOptions().roots(ROOTS).history(1024).quiet()));
    Simulation& sim = *d->sim;
    NatBox* nat = nullptr;
    for (unsigned i = 0; i < LEAVES; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "leaf%u", i);
        LeafOptions o;
        if (i % LEAVES_PER_NAT != 0) {
            if (i % LEAVES_PER_NAT == 1) {
                std::snprintf(name, sizeof(name), "nat%u", i);
                nat = &sim.addNat(name, (i / LEAVES_PER_NAT) % 2 ? NatSpec::symmetric() : NatSpec::endpointIndependent());
                std::snprintf(name, sizeof(name), "leaf%u", i);
            }
            o.behind(*nat);
        }
        SimNode& n = sim.addLeaf(name, o);
        n.engine().joinNetwork(NWID);
        d->leaves.push_back(&n);
    }
    // Background traffic: frames between pairs drawn from the scenario's
    // generator, so every run carries the same load.
    sim.every(1000 / FRAMES_PER_SECOND, [&sim, dd = d] {
        SimNode& a = *dd->leaves[sim.rng().below(dd->leaves.size())];
        SimNode& b = *dd->leaves[sim.rng().below(dd->leaves.size())];
        if (&a != &b)
            a.engine().processLocalFrame(sim.now(), NWID, macOf(a), macOf(b), 0x0800, 0, dd->frame.data(),
                                         unsigned(dd->frame.size()));
        return true;
    });
    sim.runFor(20000);  // everyone online before timing starts
    const auto t2 = std::chrono::steady_clock::now();
    std::printf("identities %.1f s, deployment and warm-up %.1f s\n",
                std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
    return *d;
}

void BM_Deployment1000Nodes4Roots(benchmark::State& state) {
    Deployment& d = deployment();
    Simulation& sim = *d.sim;
    uint64_t simulatedMs = 0;
    const uint64_t events0 = sim.queue().executed();
    const uint64_t datagrams0 = sim.fabric().sentCount();
    for (auto _ : state) {
        sim.runFor(SIMULATED_MS_PER_ITERATION);
        simulatedMs += SIMULATED_MS_PER_ITERATION;
    }
    unsigned online = 0;
    for (SimNode* n : d.leaves) online += n->online() ? 1 : 0;
    state.counters["simulated_s/s"] = benchmark::Counter(simulatedMs / 1000.0, benchmark::Counter::kIsRate);
    state.counters["events/s"] = benchmark::Counter(double(sim.queue().executed() - events0), benchmark::Counter::kIsRate);
    state.counters["datagrams/s"] =
        benchmark::Counter(double(sim.fabric().sentCount() - datagrams0), benchmark::Counter::kIsRate);
    state.counters["leaves_online"] = online;
}
BENCHMARK(BM_Deployment1000Nodes4Roots)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Two public leaves with a direct path, no link delay: each iteration is
// one frame from a's port through a's engine, the fabric and b's engine to
// b's port.
void BM_UnicastFrameBetweenTwoEngines(benchmark::State& state) {
    const unsigned length = unsigned(state.range(0));
    Simulation sim(SimOptions().roots(1).leafLink(LinkSpec().delay(0)).internet(0, 6).history(64).quiet());
    SimNode& a = sim.addLeaf("a");
    SimNode& b = sim.addLeaf("b");
    a.engine().joinNetwork(NWID);
    b.engine().joinNetwork(NWID);
    std::vector<uint8_t> frame(length);
    for (unsigned i = 0; i < length; ++i) frame[i] = uint8_t(sim.rng().next());
    // Warm up: identities learned and a direct path both ways.
    for (int i = 0; i < 200 && !(a.hasActivePathTo(b.address()) && b.hasActivePathTo(a.address())); ++i) {
        a.engine().processLocalFrame(sim.now(), NWID, macOf(a), macOf(b), 0x0800, 0, frame.data(), length);
        b.engine().processLocalFrame(sim.now(), NWID, macOf(b), macOf(a), 0x0800, 0, frame.data(), length);
        sim.runFor(1000);
    }
    if (!a.hasActivePathTo(b.address())) {
        state.SkipWithError("no direct path formed");
        return;
    }
    size_t delivered = b.frames().size();
    for (auto _ : state) {
        a.engine().processLocalFrame(sim.now(), NWID, macOf(a), macOf(b), 0x0800, 0, frame.data(), length);
        while (b.frames().size() == delivered && sim.queue().step()) {
        }
        delivered = b.frames().size();
        if (delivered > 4096) {
            b.clearRecords();
            delivered = 0;
        }
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] = benchmark::Counter(double(state.iterations()) * length, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnicastFrameBetweenTwoEngines)->Arg(64)->Arg(1400)->Arg(2800)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    addBuildContext();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
