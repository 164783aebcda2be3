// SHA-512, X25519 and Ed25519: ours beside the reference libraries in one
// run. Each operation registers the references first and ours last. Ours
// carries "speed_vs_ref" = libsodium's time / our time (above 1: we are
// quicker) and, for SHA-512 and X25519, "speed_vs_openssl" and
// "speed_vs_best" (the smaller of the two), from single calls alternated
// after the timed loop, best of each: on a busy or shared host that pairing
// is far steadier than comparing separately timed loops. OpenSSL is called
// by its quickest routes: the low-level digest calls, and one derivation
// context reused for X25519.
#include <benchmark/benchmark.h>

#include "bench/BenchContext.hpp"
// The low-level digest calls are deprecated but remain the library's fastest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/Crypto25519.hpp"
#include "core/Ed25519.hpp"
#include "core/SHA512.hpp"
#include "core/SHA512Dispatch.hpp"
#include "core/X25519.hpp"
#include "core/X25519Dispatch.hpp"

namespace {

typedef std::chrono::steady_clock Clock;

// Best single-call times of ours and the reference, alternated, within a
// bounded number of pairs and about a quarter second.
template <typename Ours, typename Reference>
double pairedRatio(Ours&& ours, Reference&& reference) {
    double bestOurs = 1e300, bestReference = 1e300;
    const auto deadline = Clock::now() + std::chrono::milliseconds(250);
    for (int i = 0; i < 2000 && (i < 10 || Clock::now() < deadline); ++i) {
        auto t0 = Clock::now();
        ours();
        auto t1 = Clock::now();
        reference();
        auto t2 = Clock::now();
        bestOurs = std::min(bestOurs, std::chrono::duration<double>(t1 - t0).count());
        bestReference = std::min(bestReference, std::chrono::duration<double>(t2 - t1).count());
    }
    return bestReference / bestOurs;
}

template <typename Ours, typename Reference>
void runOurs(benchmark::State& state, Ours&& ours, Reference&& reference) {
    for (auto _ : state) ours();
    state.counters["speed_vs_ref"] = pairedRatio(ours, reference);
}

template <typename Ours, typename Reference, typename Second>
void runOurs(benchmark::State& state, Ours&& ours, Reference&& reference, Second&& second) {
    for (auto _ : state) ours();
    const double vsRef = pairedRatio(ours, reference), vsSecond = pairedRatio(ours, second);
    state.counters["speed_vs_ref"] = vsRef;
    state.counters["speed_vs_openssl"] = vsSecond;
    state.counters["speed_vs_best"] = std::min(vsRef, vsSecond);
}

template <typename Body>
void runReference(benchmark::State& state, Body&& body) {
    for (auto _ : state) body();
}

std::vector<uint8_t> randomBytes(size_t n) {
    std::vector<uint8_t> v(n);
    randombytes_buf(v.data(), n);
    return v;
}

// Each operation: inputs prepared once, then the same call shape for ours and
// the reference. Scalars and messages are varied by the previous output so
// that no call can be hoisted out of the loop.

// Short messages are hashed SHA512_BATCH times per call: a single hash of
// 32 bytes lasts about as long as a few ticks of the clock, which made the
// paired ratio move in steps of several percent.
constexpr int SHA512_BATCH = 16;

struct Sha512Op {
    explicit Sha512Op(size_t n) : data(randomBytes(n)), calls(n <= 4096 ? SHA512_BATCH : 1) {}
    void ours() {
        for (int i = 0; i < calls; ++i) {
            kv::SHA512::hash(digest, data.data(), unsigned(data.size()));
            benchmark::DoNotOptimize(digest);
        }
    }
    void reference() {
        for (int i = 0; i < calls; ++i) {
            crypto_hash_sha512(digest, data.data(), data.size());
            benchmark::DoNotOptimize(digest);
        }
    }
    void openssl() {
        for (int i = 0; i < calls; ++i) {
            SHA512_CTX c;
            SHA512_Init(&c);
            SHA512_Update(&c, data.data(), data.size());
            SHA512_Final(digest, &c);
            benchmark::DoNotOptimize(digest);
        }
    }
    std::vector<uint8_t> data;
    int calls;  // hashes per call of ours(), reference() and openssl()
    uint8_t digest[64] = {};
};

struct X25519Op {
    X25519Op() : k(randomBytes(32)), u(randomBytes(32)) { crypto_scalarmult_base(u.data(), k.data()); }
    void ours() {
        kv::x25519(out, k.data(), u.data());
        k[0] ^= out[0];
    }
    void reference() {
        benchmark::DoNotOptimize(crypto_scalarmult(out, k.data(), u.data()));
        k[0] ^= out[0];
    }
    // A fixed key pair: re-keying would time the library's key objects.
    void openssl() {
        size_t len = sizeof(out);
        benchmark::DoNotOptimize(EVP_PKEY_derive(ossl->ctx, out, &len));
    }
    struct Derivation {
        EVP_PKEY* priv = nullptr;
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_CTX* ctx = nullptr;
        Derivation(const uint8_t* k, const uint8_t* u) {
            priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k, 32);
            peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u, 32);
            ctx = EVP_PKEY_CTX_new(priv, nullptr);
            EVP_PKEY_derive_init(ctx);
            EVP_PKEY_derive_set_peer(ctx, peer);
        }
        ~Derivation() {
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(peer);
            EVP_PKEY_free(priv);
        }
        Derivation(const Derivation&) = delete;
        Derivation& operator=(const Derivation&) = delete;
    };
    std::vector<uint8_t> k, u;
    uint8_t out[32] = {};
    std::shared_ptr<Derivation> ossl = std::make_shared<Derivation>(k.data(), u.data());
};

// One variant forced, against libsodium: the figures that decide which
// variant x25519 runs.
struct X25519VariantOp : X25519Op {
    explicit X25519VariantOp(const kv::X25519Variant* v) : variant(v) {}
    void ours() {
        kv::x25519Using(*variant, out, k.data(), u.data());
        k[0] ^= out[0];
    }
    const kv::X25519Variant* variant;
};

struct X25519BaseOp {
    X25519BaseOp() : k(randomBytes(32)) {}
    void ours() {
        kv::Crypto25519::x25519PublicFromPrivate(out, k.data());
        k[0] ^= out[0];
    }
    void reference() {
        crypto_scalarmult_base(out, k.data());
        k[0] ^= out[0];
    }
    std::vector<uint8_t> k;
    uint8_t out[32] = {};
};

struct Ed25519KeyOp {
    Ed25519KeyOp() : seed(randomBytes(32)) {}
    void ours() {
        kv::Ed25519::publicFromSeed(pk, seed.data());
        seed[0] ^= pk[0];
    }
    void reference() {
        crypto_sign_seed_keypair(pk, sk, seed.data());
        seed[0] ^= pk[0];
    }
    std::vector<uint8_t> seed;
    uint8_t pk[32] = {}, sk[64] = {};
};

// Messages are 32 bytes: the combined signature signs a digest.
struct Ed25519SignOp {
    Ed25519SignOp() : seed(randomBytes(32)), msg(randomBytes(32)) {
        crypto_sign_seed_keypair(pk, sk, seed.data());
    }
    void ours() {
        kv::Ed25519::sign(sig, msg.data(), msg.size(), seed.data(), pk);
        msg[0] ^= sig[0];
    }
    void reference() {
        crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
        msg[0] ^= sig[0];
    }
    std::vector<uint8_t> seed, msg;
    uint8_t pk[32] = {}, sk[64] = {}, sig[64] = {};
};

struct Ed25519VerifyOp {
    Ed25519VerifyOp() : seed(randomBytes(32)), msg(randomBytes(32)) {
        crypto_sign_seed_keypair(pk, sk, seed.data());
        crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
    }
    void ours() { benchmark::DoNotOptimize(kv::Ed25519::verify(sig, msg.data(), msg.size(), pk)); }
    void reference() {
        benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg.data(), msg.size(), pk));
    }
    std::vector<uint8_t> seed, msg;
    uint8_t pk[32] = {}, sk[64] = {}, sig[64] = {};
};

template <typename Op>
void BM_Reference(benchmark::State& state, Op op) {
    runReference(state, [&] { op.reference(); });
    state.SetItemsProcessed(int64_t(state.iterations()));
}

template <typename Op>
void BM_Ours(benchmark::State& state, Op op) {
    runOurs(state, [&] { op.ours(); }, [&] { op.reference(); });
    state.SetItemsProcessed(int64_t(state.iterations()));
}

template <typename Op>
void BM_OpenSsl(benchmark::State& state, Op op) {
    runReference(state, [&] { op.openssl(); });
    state.SetItemsProcessed(int64_t(state.iterations()));
}

template <typename Op>
void BM_OursVsBoth(benchmark::State& state, Op op) {
    runOurs(state, [&] { op.ours(); }, [&] { op.reference(); }, [&] { op.openssl(); });
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Bytes and items count every hash of a batch.
void sha512Counts(benchmark::State& state, const Sha512Op& op) {
    state.SetBytesProcessed(int64_t(state.iterations()) * op.calls * state.range(0));
    state.SetItemsProcessed(int64_t(state.iterations()) * op.calls);
}

void BM_Sha512Reference(benchmark::State& state) {
    Sha512Op op(size_t(state.range(0)));
    BM_Reference(state, op);
    sha512Counts(state, op);
}
void BM_Sha512OpenSsl(benchmark::State& state) {
    Sha512Op op(size_t(state.range(0)));
    BM_OpenSsl(state, op);
    sha512Counts(state, op);
}
// Labelled with the variant the dispatch picked on this CPU.
void BM_Sha512Ours(benchmark::State& state) {
    Sha512Op op(size_t(state.range(0)));
    BM_OursVsBoth(state, op);
    sha512Counts(state, op);
    state.SetLabel(kv::sha512Active().name);
}

// 32 and 64 bytes are what signatures and key agreement hash, 1,444 bytes a
// full packet payload.
BENCHMARK(BM_Sha512Reference)->Arg(32)->Arg(64)->Arg(200)->Arg(1444)->Arg(1 << 20);
BENCHMARK(BM_Sha512OpenSsl)->Arg(32)->Arg(64)->Arg(200)->Arg(1444)->Arg(1 << 20);
BENCHMARK(BM_Sha512Ours)->Arg(32)->Arg(64)->Arg(200)->Arg(1444)->Arg(1 << 20);

void BM_X25519Reference(benchmark::State& state) { BM_Reference(state, X25519Op()); }
void BM_X25519OpenSsl(benchmark::State& state) { BM_OpenSsl(state, X25519Op()); }
void BM_X25519Ours(benchmark::State& state) { BM_OursVsBoth(state, X25519Op()); }
void BM_X25519BaseReference(benchmark::State& state) { BM_Reference(state, X25519BaseOp()); }
void BM_X25519BaseOurs(benchmark::State& state) { BM_Ours(state, X25519BaseOp()); }
void BM_Ed25519KeyReference(benchmark::State& state) { BM_Reference(state, Ed25519KeyOp()); }
void BM_Ed25519KeyOurs(benchmark::State& state) { BM_Ours(state, Ed25519KeyOp()); }
void BM_Ed25519SignReference(benchmark::State& state) { BM_Reference(state, Ed25519SignOp()); }
void BM_Ed25519SignOurs(benchmark::State& state) { BM_Ours(state, Ed25519SignOp()); }
void BM_Ed25519VerifyReference(benchmark::State& state) { BM_Reference(state, Ed25519VerifyOp()); }
void BM_Ed25519VerifyOurs(benchmark::State& state) { BM_Ours(state, Ed25519VerifyOp()); }

void BM_X25519Variant(benchmark::State& state, const kv::X25519Variant* v) {
    BM_OursVsBoth(state, X25519VariantOp(v));
    state.SetLabel(v == &kv::x25519Active() ? "active" : "");
}

BENCHMARK(BM_X25519Reference);
BENCHMARK(BM_X25519OpenSsl);
BENCHMARK(BM_X25519Ours);
BENCHMARK(BM_X25519BaseReference);
BENCHMARK(BM_X25519BaseOurs);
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
    addBuildContext();
    size_t variantCount = 0;
    const kv::X25519Variant* variants = kv::x25519Variants(&variantCount);
    for (size_t i = 0; i < variantCount; ++i) {
        const std::string name = std::string("BM_X25519Variant/") + variants[i].name;
        benchmark::RegisterBenchmark(name.c_str(), BM_X25519Variant, &variants[i]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
