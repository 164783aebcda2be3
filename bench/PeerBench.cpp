// Memory of an idle peer and the cost of finding one.
//
// BM_IdlePeerMemory fills a real engine's peer directory with N peers that
// have no paths and no certificates (what most of a busy node's table
// holds) and reports, per peer, the bytes requested through operator new
// and not yet freed (operator new and delete are replaced below to count
// usable sizes) and the growth of the C heap in use (mallinfo2,
// which includes the allocator's own overhead). Target: at most 2,048.
//
// BM_GetPeerOurs looks up known peers through PeerDirectory::getPeer (the
// directory mutex, one bucket probe, the lastUseTime store);
// BM_GetPeerStdReference does the same with std::unordered_map under a
// std::mutex, for the ratio.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Identity.hpp"
#include "core/Utils.hpp"
#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "tests/support/InMemoryHost.hpp"

namespace {
// Net bytes live through operator new. Always kept (frees may come after
// the measured window); relaxed: only the totals matter.
std::atomic<int64_t> liveNewBytes{0};
}  // namespace

// These are the replaceable allocation functions themselves, so malloc and
// free are the matching pair here, whatever the inliner makes of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    liveNewBytes.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (p) liveNewBytes.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace kv;

constexpr uint64_t BENCH_NOW = 1797724800000ULL;

// A host that keeps only this node's identity and sends nothing: the
// identity cache writes of insertPeer are host memory, not the engine's.
struct BenchHost {
    testsupport::InMemoryHost io;
    NodeEngine* engine = nullptr;  // owned by io

    BenchHost() {
        Identity self;
        self.generate();
        io.keepRecords = false;
        io.keepWrites = false;
        io.start(self, BENCH_NOW);
        engine = io.engine.get();
    }
};

// Public identities with random addresses and keys: key agreement works on
// any 64 bytes, and the directory does not re-validate addresses.
std::vector<Identity> fakeIdentities(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Identity> out;
    out.reserve(n);
    while (out.size() < n) {
        uint8_t key[64];
        for (auto& b : key) b = uint8_t(rng());
        char head[16];
        std::snprintf(head, sizeof(head), "%.10llx", (unsigned long long)(rng() & 0xfeffffffffULL));
        Identity id;
        if (id.fromString(std::string(head) + ":0:" + Utils::toHex(key, 64)) && !id.address().isReserved())
            out.push_back(id);
    }
    return out;
}

void BM_IdlePeerMemory(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    BenchHost host;
    const auto ids = fakeIdentities(n, 7);
    double newPerPeer = 0, heapPerPeer = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh directory each round, so each round measures n insertions.
        EngineContext& ctx = host.engine->context();
        auto dir = std::make_unique<PeerDirectory>(ctx);
        state.ResumeTiming();

        malloc_trim(0);
        const size_t heapBefore = mallinfo2().uordblks;
        const int64_t newBefore = liveNewBytes.load(std::memory_order_relaxed);
        for (const Identity& id : ids) dir->insertPeer(RefPtr<Peer>(new Peer(ctx.identity, id)));
        const int64_t newAfter = liveNewBytes.load(std::memory_order_relaxed);
        const size_t heapAfter = mallinfo2().uordblks;
        newPerPeer = double(newAfter - newBefore) / double(n);
        heapPerPeer = double(int64_t(heapAfter) - int64_t(heapBefore)) / double(n);
        benchmark::DoNotOptimize(dir->peerCount());

        state.PauseTiming();
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["new_bytes_per_peer"] = newPerPeer;
    state.counters["heap_bytes_per_peer"] = heapPerPeer;
    state.counters["sizeof_Peer"] = double(sizeof(Peer));
    state.counters["cores"] = double(std::thread::hardware_concurrency());
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_IdlePeerMemory)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

struct LookupFixture {
    BenchHost host;
    std::vector<uint64_t> probes;
    explicit LookupFixture(size_t n) {
        const auto ids = fakeIdentities(n, 11);
        EngineContext& ctx = host.engine->context();
        for (const Identity& id : ids) {
            ctx.peerDirectory->insertPeer(RefPtr<Peer>(new Peer(ctx.identity, id)));
            probes.push_back(id.address().toInt());
        }
        std::shuffle(probes.begin(), probes.end(), std::mt19937_64(3));
    }
};

void BM_GetPeerOurs(benchmark::State& state) {
    LookupFixture f(size_t(state.range(0)));
    PeerDirectory& dir = *f.host.engine->context().peerDirectory;
    size_t i = 0;
    for (auto _ : state) {
        RefPtr<Peer> p = dir.getPeer(f.probes[i]);
        benchmark::DoNotOptimize(p.get());
        if (++i == f.probes.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPeerOurs)->Arg(10000)->Arg(100000);

void BM_GetPeerStdReference(benchmark::State& state) {
    LookupFixture f(size_t(state.range(0)));
    std::unordered_map<uint64_t, RefPtr<Peer>> table;
    for (const auto& e : f.host.engine->context().peerDirectory->peersSnapshot()) table[e.first] = e.second;
    std::mutex m;
    size_t i = 0;
    for (auto _ : state) {
        RefPtr<Peer> p;
        {
            std::lock_guard<std::mutex> l(m);
            auto it = table.find(f.probes[i]);
            if (it != table.end()) {
                it->second->setLastUseTime(BENCH_NOW);
                p = it->second;
            }
        }
        benchmark::DoNotOptimize(p.get());
        if (++i == f.probes.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPeerStdReference)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
