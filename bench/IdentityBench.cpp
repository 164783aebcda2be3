// The memory-hard identity hash, ours beside the same algorithm built on the
// reference library's Salsa20/20, in one run; then identity generation and
// address validation as a node sees them.
//
// BM_IdentityHash times ours and the reference (its loops built for 512-bit
// vectors where the CPU has them) in alternating calls over the same key and
// reports ours as the benchmark's time, with counters
//   ref_ms       the reference's time per hash
//   ours_vs_ref  reference time / our time (above 1: ours is faster)
// BM_IdentityIdleMemory validates three identities and reports the
// process's anonymous resident memory before and after, in KiB.
// BM_IdentityGenerate runs 50 repetitions of one generation each and reports
// the median (generation cost is geometric: about fifteen hashes on average).

#include <benchmark/benchmark.h>

#include "bench/BenchContext.hpp"
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Identity.hpp"
#include "core/IdentityHash.hpp"
#include "core/IdentityHashDispatch.hpp"
#include "core/SHA512.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned BLOCK = 64;
constexpr unsigned SCRATCH_BLOCKS = kv::IDENTITY_HASH_MEMORY / BLOCK;
constexpr unsigned SCRATCH_WORDS = kv::IDENTITY_HASH_MEMORY / 8;
constexpr unsigned CHUNK_BLOCKS = 256;

// The same bulk structure as ours, with the reference library's stream:
// the scratch fill in one call, then the mixing keystream in chunks at the
// matching block counter.
inline __attribute__((always_inline)) void referenceBody(const uint8_t pub[64], uint8_t digest[64],
                                                         uint8_t* scratch) {
    uint8_t d[64];
    kv::SHA512::hash(d, pub, 64);
    uint8_t key[32], nonce[8];
    std::memcpy(key, d, 32);
    std::memcpy(nonce, d + 32, 8);

    crypto_stream_salsa20(scratch, kv::IDENTITY_HASH_MEMORY, nonce, key);
    for (unsigned j = 1; j < SCRATCH_BLOCKS; ++j) {
        uint64_t* cur = reinterpret_cast<uint64_t*>(scratch + j * BLOCK);
        const uint64_t* prev = cur - 8;
        for (unsigned k = 0; k < 8; ++k) cur[k] ^= prev[k];
    }

    static const uint8_t zeros[CHUNK_BLOCKS * BLOCK] = {};
    alignas(64) uint8_t ks[CHUNK_BLOCKS * BLOCK];
    uint64_t counter = SCRATCH_BLOCKS;
    uint64_t dw[8];
    std::memcpy(dw, d, 64);
    unsigned used = CHUNK_BLOCKS;
    for (unsigned i = 0; i < SCRATCH_WORDS; i += 2) {
        uint64_t wi, wj;
        std::memcpy(&wi, scratch + 8 * i, 8);
        std::memcpy(&wj, scratch + 8 * (i + 1), 8);
        const unsigned a = unsigned(__builtin_bswap64(wi) & 7);
        const unsigned b = unsigned(__builtin_bswap64(wj) & (SCRATCH_WORDS - 1));
        uint64_t t;
        std::memcpy(&t, scratch + 8 * b, 8);
        std::memcpy(scratch + 8 * b, &dw[a], 8);
        dw[a] = t;
        if (used == CHUNK_BLOCKS) {
            crypto_stream_salsa20_xor_ic(ks, zeros, sizeof(ks), nonce, counter, key);
            counter += CHUNK_BLOCKS;
            used = 0;
        }
        const uint64_t* k = reinterpret_cast<const uint64_t*>(ks + used * BLOCK);
        for (unsigned w = 0; w < 8; ++w) dw[w] ^= k[w];
        ++used;
    }
    std::memcpy(digest, dw, 64);
}

void referenceIdentityHash(const uint8_t pub[64], uint8_t digest[64], uint8_t* scratch) {
    referenceBody(pub, digest, scratch);
}

// The same reference with its own loops compiled for 512-bit vectors, as
// the strongest reference this machine can build from the library.
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) void referenceIdentityHashAvx512(
    const uint8_t pub[64], uint8_t digest[64], uint8_t* scratch) {
    referenceBody(pub, digest, scratch);
}

bool hasAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
}

struct HashInputs {
    std::unique_ptr<uint8_t[]> scratch{new uint8_t[kv::IDENTITY_HASH_MEMORY]};
    uint8_t pub[64];
    HashInputs() {
        for (unsigned i = 0; i < 64; ++i) pub[i] = uint8_t(i * 37 + 11);
    }
};

using HashFn = void (*)(const uint8_t*, uint8_t*, uint8_t*);

// Ours (one variant, or the dispatched pick when v is null) against the
// best reference this CPU runs, alternating calls.
void BM_IdentityHash(benchmark::State& state, const kv::IdentityHashVariant* v) {
    HashInputs in;
    const HashFn ref = hasAvx512() ? referenceIdentityHashAvx512 : referenceIdentityHash;
    auto ours = [&](uint8_t* out) {
        if (v) {
            kv::identityHashWith(*v, in.pub, out, in.scratch.get());
        } else {
            kv::identityHash(in.pub, out, in.scratch.get());
        }
    };
    uint8_t digestOurs[64], digestRef[64];
    ours(digestOurs);
    ref(in.pub, digestRef, in.scratch.get());
    if (std::memcmp(digestOurs, digestRef, 64) != 0) {
        state.SkipWithError("digests differ: the comparison is void");
        return;
    }
    double oursSeconds = 0, refSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours(digestOurs);
        const auto t1 = Clock::now();
        ref(in.pub, digestRef, in.scratch.get());
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(digestOurs);
        benchmark::DoNotOptimize(digestRef);
        const double o = std::chrono::duration<double>(t1 - t0).count();
        oursSeconds += o;
        refSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(o);
    }
    const double n = double(state.iterations());
    state.counters["ref_ms"] = n > 0 ? 1000.0 * refSeconds / n : 0;
    state.counters["ours_vs_ref"] = oursSeconds > 0 ? refSeconds / oursSeconds : 0;
    state.counters["hashes/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.SetLabel(hasAvx512() ? "ref: library stream, avx512 loops" : "ref: library stream");
}

void BM_IdentityGenerate(benchmark::State& state) {
    for (auto _ : state) {
        kv::Identity id;
        id.generate();
        benchmark::DoNotOptimize(id.address().toInt());
    }
}
BENCHMARK(BM_IdentityGenerate)
    ->Iterations(1)
    ->Repetitions(50)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_IdentityValidateAddress(benchmark::State& state) {
    kv::Identity id;
    id.generate();
    const kv::Identity pub(id.toString(false));
    for (auto _ : state) {
        const bool ok = pub.validateAddress();
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("validation failed");
    }
}
BENCHMARK(BM_IdentityValidateAddress)->Unit(benchmark::kMillisecond);

// Anonymous resident memory of this process, in KiB, from /proc.
double rssAnonKiB() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double kib = -1;
    while (std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, "RssAnon:", 8) == 0) kib = std::strtod(line + 8, nullptr);
    }
    std::fclose(f);
    return kib;
}

// Idle memory after validations: what a root keeps once new identities
// have been checked, each followed by a small allocation that stays (as the
// peer it then records). A scratch area taken from the heap would be pinned
// under such an allocation and stay resident, 2 MiB per validation after the
// first. Run first, before the other benchmarks grow the heap.
void BM_IdentityIdleMemory(benchmark::State& state) {
    kv::Identity a, b, c;
    a.generate();
    b.generate();
    c.generate();
    const kv::Identity pubs[] = {kv::Identity(a.toString(false)), kv::Identity(b.toString(false)),
                                 kv::Identity(c.toString(false))};
    std::vector<std::unique_ptr<uint8_t[]>> kept;
    const double before = rssAnonKiB();
    for (auto _ : state) {
        for (const kv::Identity& id : pubs) {
            benchmark::DoNotOptimize(id.validateAddress());
            kept.emplace_back(new uint8_t[4096]);
            std::memset(kept.back().get(), 1, 4096);
        }
    }
    state.counters["rss_anon_before_KiB"] = before;
    state.counters["rss_anon_after_KiB"] = rssAnonKiB();
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    benchmark::RegisterBenchmark("BM_IdentityIdleMemory", BM_IdentityIdleMemory)->Iterations(1);
    benchmark::RegisterBenchmark("BM_IdentityHash/active", BM_IdentityHash, nullptr)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
    size_t count = 0;
    const kv::IdentityHashVariant* vs = kv::identityHashVariants(&count);
    for (size_t i = 0; i < count; ++i) {
        const std::string name = std::string("BM_IdentityHash/") + vs[i].name;
        benchmark::RegisterBenchmark(name.c_str(), BM_IdentityHash, &vs[i])
            ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    addBuildContext();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
