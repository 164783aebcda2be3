// SHA-512, X25519 and Ed25519: ours beside the reference library in one run.
// Each operation registers the reference first and ours second; ours carries
// the counter "speed_vs_ref" = reference time / our time (above 1: we are
// quicker).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/Crypto25519.hpp"
#include "core/Ed25519.hpp"
#include "core/SHA512.hpp"
#include "core/X25519.hpp"

namespace {

typedef std::chrono::steady_clock Clock;

// Nanoseconds per iteration of the last completed reference run, by operation.
std::map<std::string, double>& referenceTimes() {
    static std::map<std::string, double> times;
    return times;
}

// Runs body in the benchmark loop and returns nanoseconds per iteration.
template <typename Body>
double timedLoop(benchmark::State& state, Body&& body) {
    const auto start = Clock::now();
    for (auto _ : state) body();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return state.iterations() ? ns / double(state.iterations()) : 0.0;
}

template <typename Body>
void runReference(benchmark::State& state, const std::string& op, Body&& body) {
    referenceTimes()[op] = timedLoop(state, body);
}

template <typename Body>
void runOurs(benchmark::State& state, const std::string& op, Body&& body) {
    const double ours = timedLoop(state, body);
    const auto it = referenceTimes().find(op);
    if (it != referenceTimes().end() && ours > 0) state.counters["speed_vs_ref"] = it->second / ours;
}

std::vector<uint8_t> randomBytes(size_t n) {
    std::vector<uint8_t> v(n);
    randombytes_buf(v.data(), n);
    return v;
}

// ---- SHA-512 ----

void BM_Sha512Reference(benchmark::State& state) {
    const auto data = randomBytes(size_t(state.range(0)));
    uint8_t digest[64];
    runReference(state, "sha512/" + std::to_string(state.range(0)), [&] {
        crypto_hash_sha512(digest, data.data(), data.size());
        benchmark::DoNotOptimize(digest);
    });
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Sha512Ours(benchmark::State& state) {
    const auto data = randomBytes(size_t(state.range(0)));
    uint8_t digest[64];
    runOurs(state, "sha512/" + std::to_string(state.range(0)), [&] {
        kv::SHA512::hash(digest, data.data(), unsigned(data.size()));
        benchmark::DoNotOptimize(digest);
    });
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// 1,444 bytes is a full packet payload.
#define KV_SHA_SIZES ->Arg(64)->Arg(1444)->Arg(1 << 20)
BENCHMARK(BM_Sha512Reference) KV_SHA_SIZES;
BENCHMARK(BM_Sha512Ours) KV_SHA_SIZES;

// ---- X25519 ----

void BM_X25519Reference(benchmark::State& state) {
    auto k = randomBytes(32), u = randomBytes(32);
    crypto_scalarmult_base(u.data(), k.data());
    uint8_t out[32];
    runReference(state, "x25519", [&] {
        benchmark::DoNotOptimize(crypto_scalarmult(out, k.data(), u.data()));
        k[0] ^= out[0];  // vary the scalar without leaving the loop
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_X25519Ours(benchmark::State& state) {
    auto k = randomBytes(32), u = randomBytes(32);
    crypto_scalarmult_base(u.data(), k.data());
    uint8_t out[32];
    runOurs(state, "x25519", [&] {
        kv::x25519(out, k.data(), u.data());
        benchmark::DoNotOptimize(out);
        k[0] ^= out[0];
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_X25519BaseReference(benchmark::State& state) {
    auto k = randomBytes(32);
    uint8_t out[32];
    runReference(state, "x25519base", [&] {
        crypto_scalarmult_base(out, k.data());
        benchmark::DoNotOptimize(out);
        k[0] ^= out[0];
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_X25519BaseOurs(benchmark::State& state) {
    auto k = randomBytes(32);
    uint8_t out[32];
    runOurs(state, "x25519base", [&] {
        kv::Crypto25519::x25519PublicFromPrivate(out, k.data());
        benchmark::DoNotOptimize(out);
        k[0] ^= out[0];
    });
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_X25519Reference);
BENCHMARK(BM_X25519Ours);
BENCHMARK(BM_X25519BaseReference);
BENCHMARK(BM_X25519BaseOurs);

// ---- Ed25519 ----

void BM_Ed25519KeyReference(benchmark::State& state) {
    auto seed = randomBytes(32);
    uint8_t pk[32], sk[64];
    runReference(state, "ed25519key", [&] {
        crypto_sign_seed_keypair(pk, sk, seed.data());
        benchmark::DoNotOptimize(pk);
        seed[0] ^= pk[0];
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519KeyOurs(benchmark::State& state) {
    auto seed = randomBytes(32);
    uint8_t pk[32];
    runOurs(state, "ed25519key", [&] {
        kv::Ed25519::publicFromSeed(pk, seed.data());
        benchmark::DoNotOptimize(pk);
        seed[0] ^= pk[0];
    });
    state.SetItemsProcessed(state.iterations());
}

// Messages are 32 bytes: the combined signature signs a digest.
void BM_Ed25519SignReference(benchmark::State& state) {
    auto seed = randomBytes(32), msg = randomBytes(32);
    uint8_t pk[32], sk[64], sig[64];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    runReference(state, "ed25519sign", [&] {
        crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
        benchmark::DoNotOptimize(sig);
        msg[0] ^= sig[0];
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519SignOurs(benchmark::State& state) {
    auto seed = randomBytes(32), msg = randomBytes(32);
    uint8_t pk[32], sig[64];
    kv::Ed25519::publicFromSeed(pk, seed.data());
    runOurs(state, "ed25519sign", [&] {
        kv::Ed25519::sign(sig, msg.data(), msg.size(), seed.data(), pk);
        benchmark::DoNotOptimize(sig);
        msg[0] ^= sig[0];
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519VerifyReference(benchmark::State& state) {
    auto seed = randomBytes(32), msg = randomBytes(32);
    uint8_t pk[32], sk[64], sig[64];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
    runReference(state, "ed25519verify", [&] {
        benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg.data(), msg.size(), pk));
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519VerifyOurs(benchmark::State& state) {
    auto seed = randomBytes(32), msg = randomBytes(32);
    uint8_t pk[32], sig[64];
    kv::Ed25519::publicFromSeed(pk, seed.data());
    kv::Ed25519::sign(sig, msg.data(), msg.size(), seed.data(), pk);
    runOurs(state, "ed25519verify", [&] {
        benchmark::DoNotOptimize(kv::Ed25519::verify(sig, msg.data(), msg.size(), pk));
    });
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Ed25519KeyReference);
BENCHMARK(BM_Ed25519KeyOurs);
BENCHMARK(BM_Ed25519SignReference);
BENCHMARK(BM_Ed25519SignOurs);
BENCHMARK(BM_Ed25519VerifyReference);
BENCHMARK(BM_Ed25519VerifyOurs);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    // Build the fixed-base tables before any timing.
    uint8_t seed[32] = {1}, pk[32];
    kv::Ed25519::publicFromSeed(pk, seed);
#ifdef NDEBUG
    benchmark::AddCustomContext("assertions", "off");
#else
    benchmark::AddCustomContext("assertions", "on");
#endif
#ifdef __OPTIMIZE__
    benchmark::AddCustomContext("optimized", "yes");
#else
    benchmark::AddCustomContext("optimized", "no");
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
