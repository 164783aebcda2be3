// Seal + unseal of one full datagram (1444 bytes, SUITE_ENCRYPTED) with our
// primitives, beside the same construction built from the reference
// library: per-packet key, Salsa20/12 block 0 for the MAC key, blocks 1..
// for the payload, Poly1305 over the ciphertext, 8-byte tag check.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "wire/Packet.hpp"

namespace {

constexpr unsigned LENGTH = kv::DATAGRAM_PAYLOAD_LIMIT;
const char* const COUNTER = "packets/s";

uint8_t KEY[32];

kv::Packet makePacket() {
    kv::Packet p(0x0102030405060708ULL, kv::Address(0x1122334455ULL), kv::Address(0x6677889900ULL), kv::OP_FRAME);
    for (unsigned i = 0; p.size() < LENGTH; ++i) p.append(uint8_t(i * 131 + 7));
    return p;
}

void deriveKey(const uint8_t* p, unsigned length, uint8_t k[32]) {
    for (unsigned i = 0; i < 18; ++i) k[i] = KEY[i] ^ p[i];
    k[18] = KEY[18] ^ (p[18] & 0xf8);
    k[19] = KEY[19] ^ uint8_t(length);
    k[20] = KEY[20] ^ uint8_t(length >> 8);
    std::memcpy(k + 21, KEY + 21, 11);
}

// The reference has no block-counter entry for Salsa20/12, so the payload
// rides behind 64 zero bytes whose keystream is block 0.
uint8_t scratch[64 + kv::PACKET_MAX_LENGTH];

void referenceCrypt(uint8_t* p, unsigned length, const uint8_t k[32], uint8_t macKey[32]) {
    const unsigned body = length - 27;
    std::memset(scratch, 0, 64);
    std::memcpy(scratch + 64, p + 27, body);
    crypto_stream_salsa2012_xor(scratch, scratch, 64 + body, p, k);
    std::memcpy(p + 27, scratch + 64, body);
    if (macKey) std::memcpy(macKey, scratch, 32);
}

void referenceSeal(uint8_t* p, unsigned length) {
    p[18] = uint8_t((p[18] & 0x47) | 0x88);
    uint8_t k[32], macKey[32], tag[16];
    deriveKey(p, length, k);
    referenceCrypt(p, length, k, macKey);
    crypto_onetimeauth_poly1305(tag, p + 27, length - 27, macKey);
    std::memcpy(p + 19, tag, 8);
    sodium_memzero(k, sizeof(k));
    sodium_memzero(macKey, sizeof(macKey));
}

bool referenceUnseal(uint8_t* p, unsigned length) {
    uint8_t k[32], macKey[32], tag[16];
    deriveKey(p, length, k);
    crypto_stream_salsa2012(macKey, 32, p, k);
    crypto_onetimeauth_poly1305(tag, p + 27, length - 27, macKey);
    const bool ok = sodium_memcmp(tag, p + 19, 8) == 0;
    if (ok) referenceCrypt(p, length, k, nullptr);
    sodium_memzero(k, sizeof(k));
    sodium_memzero(macKey, sizeof(macKey));
    return ok;
}

void finish(benchmark::State& state) {
    state.counters[COUNTER] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * LENGTH);
}

// Unsealing restores the plaintext, so the same buffer is sealed again.
void BM_SealUnseal_Kv(benchmark::State& state) {
    kv::Packet p = makePacket();
    for (auto _ : state) {
        p.seal(KEY, true);
        if (!p.unseal(KEY)) state.SkipWithError("unseal failed");
        benchmark::DoNotOptimize(p.data());
        benchmark::ClobberMemory();
    }
    finish(state);
}

void BM_SealUnseal_Reference(benchmark::State& state) {
    kv::Packet p = makePacket();
    for (auto _ : state) {
        referenceSeal(p.data(), p.size());
        if (!referenceUnseal(p.data(), p.size())) state.SkipWithError("unseal failed");
        benchmark::DoNotOptimize(p.data());
        benchmark::ClobberMemory();
    }
    finish(state);
}

BENCHMARK(BM_SealUnseal_Kv);
BENCHMARK(BM_SealUnseal_Reference);

// Console output plus the packets/s of each benchmark, for the ratio: the
// median when repetitions are run, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find(COUNTER);
            if (it == r.counters.end()) continue;
            const std::string& name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                rates[name] = it->second.value;
                haveMedian[name] = true;
            } else if (r.run_type == Run::RT_Iteration && !haveMedian[name]) {
                rates[name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
    std::map<std::string, bool> haveMedian;
};

}  // namespace

int main(int argc, char** argv) {
    for (unsigned i = 0; i < 32; ++i) KEY[i] = uint8_t(0x30 + i * 5);
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
#ifdef NDEBUG
    std::printf("build: optimised (NDEBUG)\n");
#else
    std::printf("build: with assertions\n");
#endif
    // Both constructions must produce the same bytes, or the race is moot.
    kv::Packet ours = makePacket(), ref = makePacket();
    ours.seal(KEY, true);
    referenceSeal(ref.data(), ref.size());
    if (ours != ref) {
        std::fprintf(stderr, "sealed bytes differ from the reference\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double kvRate = reporter.rates["BM_SealUnseal_Kv"];
    const double refRate = reporter.rates["BM_SealUnseal_Reference"];
    if (kvRate > 0 && refRate > 0)
        std::printf("seal+unseal of %u-byte packets: ours %.0f packets/s, reference %.0f packets/s, ratio %.2f\n",
                    LENGTH, kvRate, refRate, kvRate / refRate);
    benchmark::Shutdown();
    return 0;
}
