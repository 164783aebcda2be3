// Salsa20/12, Salsa20/20 and Poly1305: ours beside the reference libraries
// in one run. Each benchmark times ours and every reference in alternating
// batches, reports ours as the benchmark's time and bytes/s, and adds per
// reference
//   <ref>_B/s   its throughput over the same batches
//   vs_<ref>    its time / our time (above 1: ours is faster)
// and vs_best, the smallest of those ratios: ours against the fastest
// library on this machine. Salsa20 calls include the key setup, as the
// reference's one-shot calls do and as every sealed packet does; the
// Salsa20 reference is the library's keystream call plus a vector XOR, its
// fastest route (its XOR call for 12 rounds goes byte by byte).

#include <benchmark/benchmark.h>

#include "bench/BenchContext.hpp"
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Poly1305.hpp"
#include "core/Poly1305Dispatch.hpp"
#include "core/Salsa20.hpp"
#include "core/Salsa20Dispatch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Each size becomes one benchmark per round count. They sit on both sides of the 4096-byte batch
// limit in compare: 64 runs 64 calls a batch, 1444 runs 2, and 65536 runs 1.
const size_t SALSA_SIZES[] = {64, 1444, 65536};
const size_t POLY_SIZES[] = {64, 256, 1444, 16384};

// Buffers shared by all contenders of one benchmark. Ours and the reference read the same key, iv
// and input and write the same out, so neither gains from different data or placement. ks is
// touched only by the Salsa20 reference, which needs somewhere to put its keystream before the
// XOR.
struct Inputs {
    uint8_t key[32];
    uint8_t iv[8];
    std::vector<uint8_t> in, out, ks;

    explicit Inputs(size_t bytes) : in(bytes), out(bytes), ks(bytes) {
        // The cast wraps modulo 256, so the bytes are fixed and repeatable: i = 9 gives 264,
        // stored as 8.
        for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 29 + 3);
        for (int i = 0; i < 8; ++i) iv[i] = uint8_t(i * 13 + 1);
        for (size_t i = 0; i < bytes; ++i) in[i] = uint8_t(i * 7);
    }
};

struct Reference {
    const char* name;
    // Called once per message with no arguments; whatever it captures by reference must outlive
    // the compare call that runs it.
    std::function<void()> call;
};

// Batches of about 4 KiB keep clock reads out of the figures for small calls.
template <class Ours>
void compare(benchmark::State& state, size_t bytes, Ours&& ours, const std::vector<Reference>& refs) {
    // Integer division alone would give 0 calls for 16384 bytes, hence the floor of 1. Below the
    // limit it rounds down: 1444 bytes gives 2 calls, 2888 bytes a batch. bytes must not be 0.
    const size_t reps = bytes >= 4096 ? 1 : 4096 / bytes;
    // One untimed batch of every contender first, so that cold caches and first-call setup don't
    // fall on whoever is timed first.
    for (size_t i = 0; i < reps; ++i) {
        ours();
        for (const Reference& r : refs) r.call();
    }
    double oursSeconds = 0;
    std::vector<double> refSeconds(refs.size(), 0.0);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < reps; ++i) ours();
        const auto t1 = Clock::now();
        const double o = std::chrono::duration<double>(t1 - t0).count();
        oursSeconds += o;
        // References run inside the same iteration as ours, so a change in clock speed or machine
        // load during the run touches both sides of the ratio.
        for (size_t k = 0; k < refs.size(); ++k) {
            const auto r0 = Clock::now();
            for (size_t i = 0; i < reps; ++i) refs[k].call();
            refSeconds[k] += std::chrono::duration<double>(Clock::now() - r0).count();
        }
        // Only our batch is reported as the iteration's time. This takes effect because every
        // registration in main asks for manual time; without it the references' batches would
        // count as ours.
        state.SetIterationTime(o);
    }
    // Ours and each reference processed this same number of bytes, so one total serves every
    // throughput figure, and the ratio of times is also the ratio of speeds.
    const double total = double(state.iterations()) * double(reps) * double(bytes);
    state.SetBytesProcessed(int64_t(total));
    state.counters["calls/iter"] = double(reps);
    double best = 0;
    for (size_t k = 0; k < refs.size(); ++k) {
        // With 2.0 s for ours, 3.0 s for sodium and 2.4 s for openssl, the ratios are 1.5 and 1.2,
        // and vs_best becomes 1.2. A zero denominator yields 0 instead of a division by zero.
        const double ratio = oursSeconds > 0 ? refSeconds[k] / oursSeconds : 0;
        state.counters[std::string(refs[k].name) + "_B/s"] = refSeconds[k] > 0 ? total / refSeconds[k] : 0;
        state.counters["vs_" + std::string(refs[k].name)] = ratio;
        // The first reference sets the value; starting from the initial 0 would keep the minimum
        // at 0 for good.
        best = k == 0 ? ratio : std::min(best, ratio);
    }
    state.counters["vs_best"] = best;
}

// out = in XOR ks, in words the compiler vectorises.
void xorInto(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // memcpy keeps the word access valid for any alignment of the three pointers. Byte order
        // doesn't matter, since XOR works on each byte by itself.
        uint64_t a, b;
        std::memcpy(&a, in + i, 8);
        std::memcpy(&b, ks + i, 8);
        a ^= b;
        std::memcpy(out + i, &a, 8);
    }
    // The tail shorter than a word: 1444 bytes are 180 words, leaving 4 bytes for this loop.
    for (; i < n; ++i) out[i] = uint8_t(in[i] ^ ks[i]);
}

std::vector<Reference> salsaReferences(int rounds, Inputs& d, size_t bytes) {
    // d is captured by reference and must outlive the returned vector, which the callers ensure by
    // holding it as a local around compare. rounds and bytes are copied because these parameters
    // end with this function.
    return {{"sodium", [rounds, &d, bytes] {
                 if (rounds == 12) {
                     crypto_stream_salsa2012(d.ks.data(), bytes, d.iv, d.key);
                 } else {
                     crypto_stream_salsa20(d.ks.data(), bytes, d.iv, d.key);
                 }
                 xorInto(d.out.data(), d.in.data(), d.ks.data(), bytes);
                 // Together these two make the compiler treat the output as used, so the work
                 // can't be dropped or merged across the calls of a batch.
                 benchmark::DoNotOptimize(d.out.data());
                 benchmark::ClobberMemory();
             }}};
}

void runSalsa(benchmark::State& state, kv::Salsa20CryptFn fn, int rounds, size_t bytes) {
    Inputs d(bytes);
    uint32_t st[16];
    compare(
        state, bytes,
        [&] {
            // State setup belongs inside the timed call, to match the reference, which takes key
            // and iv on each call.
            kv::salsa20InitState(st, d.key, 256, d.iv);
            fn(st, d.in.data(), d.out.data(), bytes);
            benchmark::DoNotOptimize(d.out.data());
            benchmark::ClobberMemory();
        },
        salsaReferences(rounds, d, bytes));
}

// Through the public class: whatever variant this CPU picked.
void salsa20ThroughClass(benchmark::State& state, int rounds, size_t bytes) {
    Inputs d(bytes);
    kv::Salsa20 s;
    compare(
        state, bytes,
        [&] {
            s.init(d.key, 256, d.iv);
            if (rounds == 12) {
                s.crypt12(d.in.data(), d.out.data(), unsigned(bytes));
            } else {
                s.crypt20(d.in.data(), d.out.data(), unsigned(bytes));
            }
            benchmark::DoNotOptimize(d.out.data());
            benchmark::ClobberMemory();
        },
        salsaReferences(rounds, d, bytes));
}

void salsa20Variant(benchmark::State& state, kv::Salsa20Variant v, int rounds, size_t bytes) {
    // Calls the variant's function directly, bypassing the class and its choice of variant. Any
    // round count other than 12 selects the 20-round function.
    runSalsa(state, rounds == 12 ? v.crypt12 : v.crypt20, rounds, bytes);
}

// One MAC context, re-keyed per message: the library's quickest public route.
struct OpenSslPoly1305 {
    // Declared before ctx because members initialise in declaration order and ctx is made from
    // mac. If the fetch fails, both stay null, and the destructor's free calls accept that.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    ~OpenSslPoly1305() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
    void tag(uint8_t* out, const uint8_t* m, size_t n, const uint8_t* key) {
        size_t len = 0;
        // Passing the key here restarts the context for a new message, so one context serves all
        // calls without a new allocation. out must hold 16 bytes.
        EVP_MAC_init(ctx, key, 32, nullptr);
        EVP_MAC_update(ctx, m, n);
        EVP_MAC_final(ctx, out, &len, 16);
    }
};

// v null: through the public call and its dispatch.
void poly1305(benchmark::State& state, const kv::Poly1305Variant* v, size_t bytes) {
    Inputs d(bytes);
    // All contenders write their tag here in turn; the tags are not compared with each other.
    uint8_t tag[16];
    OpenSslPoly1305 ossl;
    // Checked before compare, since tag() uses ctx without testing it. A null ctx covers a failed
    // fetch as well as a failed allocation.
    if (!ossl.ctx) {
        state.SkipWithError("the second reference library has no Poly1305");
        return;
    }
    compare(
        state, bytes,
        [&] {
            if (v) {
                kv::poly1305Compute(*v, tag, d.in.data(), bytes, d.key);
            } else {
                kv::Poly1305::compute(tag, d.in.data(), unsigned(bytes), d.key);
            }
            benchmark::DoNotOptimize(tag);
            benchmark::ClobberMemory();
        },
        {{"sodium",
          [&] {
              benchmark::DoNotOptimize(crypto_onetimeauth_poly1305(tag, d.in.data(), bytes, d.key));
              benchmark::ClobberMemory();
          }},
         {"openssl", [&] {
              ossl.tag(tag, d.in.data(), bytes, d.key);
              benchmark::DoNotOptimize(tag);
              benchmark::ClobberMemory();
          }}});
}

}  // namespace

int main(int argc, char** argv) {
    // A negative result is the failure; sodium_init returns 1 when the library was already
    // initialised.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "reference library failed to initialise\n");
        return 1;
    }
    // Benchmarks are registered at run time because the variant lists are obtained by calls. The
    // library keeps its own copy of each name, so the local strings may go.
    for (int rounds : {12, 20}) {
        for (size_t bytes : SALSA_SIZES) {
            const std::string name =
                "Salsa20_" + std::to_string(rounds) + "/active/" + std::to_string(bytes);
            benchmark::RegisterBenchmark(name.c_str(), salsa20ThroughClass, rounds, bytes)
                ->UseManualTime();
        }
    }
    for (size_t bytes : POLY_SIZES) {
        const std::string name = "Poly1305/active/" + std::to_string(bytes);
        // The null variant selects the public, dispatched call in poly1305.
        benchmark::RegisterBenchmark(name.c_str(), poly1305, nullptr, bytes)->UseManualTime();
    }
    size_t polyCount = 0;
    const kv::Poly1305Variant* polyVariants = kv::poly1305Variants(&polyCount);
    for (size_t i = 0; i < polyCount; ++i) {
        for (size_t bytes : POLY_SIZES) {
            const std::string name =
                std::string("Poly1305/") + polyVariants[i].name + "/" + std::to_string(bytes);
            // The benchmark stores this pointer, so the variant table must stay in place until the
            // run is over. The Salsa20 variants below are stored by value instead.
            benchmark::RegisterBenchmark(name.c_str(), poly1305, &polyVariants[i], bytes)
                ->UseManualTime();
        }
    }
    size_t count = 0;
    const kv::Salsa20Variant* variants = kv::salsa20Variants(&count);
    for (size_t i = 0; i < count; ++i) {
        for (int rounds : {12, 20}) {
            for (size_t bytes : SALSA_SIZES) {
                const std::string name = "Salsa20_" + std::to_string(rounds) + "/" +
                                         variants[i].name + "/" + std::to_string(bytes);
                benchmark::RegisterBenchmark(name.c_str(), salsa20Variant, variants[i], rounds,
                                             bytes)
                    ->UseManualTime();
            }
        }
    }
    addBuildContext();
    // Context entries are printed ahead of the results, so they are added before the run; they
    // tell which variant the "active" rows measured.
    benchmark::AddCustomContext("salsa20_active", kv::salsa20Active().name);
    benchmark::AddCustomContext("poly1305_active", kv::poly1305Active().name);
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv; anything left over is reported and ends the
    // program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
