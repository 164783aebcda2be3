// Packets per second through a root engine with no I/O: two leaves A and B
// are known to the root with direct paths; packets from A addressed to B
// reach the root and are relayed (hop count changed, handed to the host's
// send callback, which only counts). Beside it, the receive path of a
// packet addressed to the root itself (unseal, bookkeeping), and the floor:
// classifying the datagram and copying it once, which any relay must do.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/World.hpp"
#include "tests/support/InMemoryHost.hpp"
#include "wire/Packet.hpp"

namespace {

using namespace kv;

constexpr uint64_t T0 = 1797724800000ULL;

struct Setup {
    Identity root, a, b;
    testsupport::InMemoryHost host;
    std::unique_ptr<NodeEngine> engine;
    InetAddress atRoot = InetAddress::fromIpString("10.0.0.1", 9993);
    InetAddress atA = InetAddress::fromIpString("10.0.0.2", 9993);
    InetAddress atB = InetAddress::fromIpString("10.0.0.3", 9993);

    Setup() {
        std::thread ta([this] { a.generate(); }), tb([this] { b.generate(); });
        root.generate();
        ta.join();
        tb.join();
        host.keepRecords = false;  // the send callback only counts
        std::vector<Root> roots(1);
        roots[0].identity = testsupport::publicOf(root);
        roots[0].stableEndpoints.push_back(atRoot);
        host.store["world"] = testsupport::worldBytes(World::make(9, 1000, root.publicKey(), roots, root));
        host.store["identity.secret"] = root.toString(true);
        engine = host.newEngine(T0);
        greet(a, atA);
        greet(b, atB);
    }

    // The leaf becomes known and a direct OP_OK gives it a path.
    void greet(const Identity& leaf, const InetAddress& at) {
        engine->context().peerDirectory->insertPeer(RefPtr<Peer>(new Peer(root, testsupport::publicOf(leaf))));
        Packet ok = testsupport::okToHello(leaf, root, T0, atRoot);
        testsupport::sealAs(ok, leaf, root);
        engine->processWirePacket(T0, atRoot, at, ok.data(), ok.size());
    }

    Packet packet(const Identity& from, const Identity& to, unsigned length) const {
        Packet p(0x0102030405060708ULL, to.address(), from.address(), OP_FRAME);
        while (p.size() < length) p.append(uint8_t(p.size() * 7));
        testsupport::sealAs(p, from, to);
        return p;
    }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

void report(benchmark::State& state, unsigned length) {
    state.counters["packets/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] =
        benchmark::Counter(double(state.iterations()) * length, benchmark::Counter::kIsRate);
    state.counters["cores"] = double(std::thread::hardware_concurrency());
}

void BM_RootRelay(benchmark::State& state) {
    Setup& s = setup();
    const unsigned length = unsigned(state.range(0));
    const Packet p = s.packet(s.a, s.b, length);
    const uint64_t before = s.host.sentCount.load(std::memory_order_relaxed);
    uint64_t now = T0 + 1;
    for (auto _ : state) {
        // Time stands nearly still: one introduction per 30 s, as in life.
        s.engine->processWirePacket(now, s.atRoot, s.atA, p.data(), p.size());
    }
    if (s.host.sentCount.load(std::memory_order_relaxed) - before < uint64_t(state.iterations())) state.SkipWithError("packets were not relayed");
    report(state, length);
}
BENCHMARK(BM_RootRelay)->Arg(64)->Arg(512)->Arg(1444);

void BM_ReceiveForRoot(benchmark::State& state) {
    Setup& s = setup();
    const unsigned length = unsigned(state.range(0));
    Packet p(0x0102030405060708ULL, s.root.address(), s.a.address(), OP_NOP);
    while (p.size() < length) p.append(uint8_t(p.size()));
    testsupport::sealAs(p, s.a, s.root);
    for (auto _ : state) s.engine->processWirePacket(T0 + 1, s.atRoot, s.atA, p.data(), p.size());
    report(state, length);
}
BENCHMARK(BM_ReceiveForRoot)->Arg(64)->Arg(1444);

void BM_ClassifyAndCopyFloor(benchmark::State& state) {
    Setup& s = setup();
    const unsigned length = unsigned(state.range(0));
    const Packet p = s.packet(s.a, s.b, length);
    for (auto _ : state) {
        benchmark::DoNotOptimize(classifyDatagram(p.data(), p.size()));
        Packet copy(p.data(), p.size());
        copy.incrementHops();
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    report(state, length);
}
BENCHMARK(BM_ClassifyAndCopyFloor)->Arg(64)->Arg(512)->Arg(1444);

}  // namespace

BENCHMARK_MAIN();
