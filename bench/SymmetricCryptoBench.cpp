// Salsa20/12, Salsa20/20 and Poly1305: ours beside the reference library in
// one run. Each benchmark times ours and the reference in alternating
// batches, reports ours as the benchmark's time and bytes/s, and adds
//   ref_B/s      the reference's throughput over the same batches
//   ours_vs_ref  reference time / our time (above 1: ours is faster)
// Salsa20 calls include the key setup, as the reference's one-shot calls do
// and as every sealed packet does.

#include <benchmark/benchmark.h>

#include "bench/BenchContext.hpp"
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/Poly1305.hpp"
#include "core/Salsa20.hpp"
#include "core/Salsa20Dispatch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const size_t SALSA_SIZES[] = {64, 1444, 65536};
const size_t POLY_SIZES[] = {64, 1444};

struct Inputs {
    uint8_t key[32];
    uint8_t iv[8];
    std::vector<uint8_t> in, out;

    explicit Inputs(size_t bytes) : in(bytes), out(bytes) {
        for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 29 + 3);
        for (int i = 0; i < 8; ++i) iv[i] = uint8_t(i * 13 + 1);
        for (size_t i = 0; i < bytes; ++i) in[i] = uint8_t(i * 7);
    }
};

// Batches of about 4 KiB keep clock reads out of the figures for small calls.
template <class Ours, class Ref>
void compare(benchmark::State& state, size_t bytes, Ours&& ours, Ref&& ref) {
    const size_t reps = bytes >= 4096 ? 1 : 4096 / bytes;
    for (size_t i = 0; i < reps; ++i) {
        ours();
        ref();
    }
    double oursSeconds = 0, refSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (size_t i = 0; i < reps; ++i) ours();
        const auto t1 = Clock::now();
        for (size_t i = 0; i < reps; ++i) ref();
        const auto t2 = Clock::now();
        const double o = std::chrono::duration<double>(t1 - t0).count();
        oursSeconds += o;
        refSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(o);
    }
    const double total = double(state.iterations()) * double(reps) * double(bytes);
    state.SetBytesProcessed(int64_t(total));
    state.counters["calls/iter"] = double(reps);
    state.counters["ref_B/s"] = refSeconds > 0 ? total / refSeconds : 0;
    state.counters["ours_vs_ref"] = oursSeconds > 0 ? refSeconds / oursSeconds : 0;
}

int refXor(int rounds, Inputs& d, size_t bytes) {
    return rounds == 12 ? crypto_stream_salsa2012_xor(d.out.data(), d.in.data(), bytes, d.iv, d.key)
                        : crypto_stream_salsa20_xor(d.out.data(), d.in.data(), bytes, d.iv, d.key);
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
        [&] {
            benchmark::DoNotOptimize(refXor(rounds, d, bytes));
            benchmark::ClobberMemory();
        });
}

void salsa20Variant(benchmark::State& state, kv::Salsa20Variant v, int rounds, size_t bytes) {
    Inputs d(bytes);
    const kv::Salsa20CryptFn fn = rounds == 12 ? v.crypt12 : v.crypt20;
    uint32_t st[16];
    compare(
        state, bytes,
        [&] {
            kv::salsa20InitState(st, d.key, 256, d.iv);
            fn(st, d.in.data(), d.out.data(), bytes);
            benchmark::DoNotOptimize(d.out.data());
            benchmark::ClobberMemory();
        },
        [&] {
            benchmark::DoNotOptimize(refXor(rounds, d, bytes));
            benchmark::ClobberMemory();
        });
}

void poly1305(benchmark::State& state, size_t bytes) {
    Inputs d(bytes);
    uint8_t tag[16];
    compare(
        state, bytes,
        [&] {
            kv::Poly1305::compute(tag, d.in.data(), unsigned(bytes), d.key);
            benchmark::DoNotOptimize(tag);
            benchmark::ClobberMemory();
        },
        [&] {
            benchmark::DoNotOptimize(crypto_onetimeauth_poly1305(tag, d.in.data(), bytes, d.key));
            benchmark::ClobberMemory();
        });
}


}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "reference library failed to initialise\n");
        return 1;
    }
    for (int rounds : {12, 20}) {
        for (size_t bytes : SALSA_SIZES) {
            const std::string name =
                "Salsa20_" + std::to_string(rounds) + "/active/" + std::to_string(bytes);
            benchmark::RegisterBenchmark(name.c_str(), salsa20ThroughClass, rounds, bytes)
                ->UseManualTime();
        }
    }
    for (size_t bytes : POLY_SIZES) {
        const std::string name = "Poly1305/" + std::to_string(bytes);
        benchmark::RegisterBenchmark(name.c_str(), poly1305, bytes)->UseManualTime();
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
    benchmark::AddCustomContext("salsa20_active", kv::salsa20Active().name);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
