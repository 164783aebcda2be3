// HashTable against std::unordered_map on 64-bit keys (the engine's peer,
// network and packet-ID tables), and Buffer append/read throughput. Each
// "Ours"/"Std" pair runs in this one binary; the ratios follow the table.
#include <benchmark/benchmark.h>

#include "bench/BenchContext.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Buffer.hpp"
#include "core/HashTable.hpp"

namespace {

// 40-bit node addresses, as most engine tables hold.
std::vector<uint64_t> randomKeys(size_t n, uint64_t seed) {
    // A fixed seed gives the same keys on every call, which the benchmarks use to produce hits or
    // misses. Duplicates are not removed, so a table may end up with slightly fewer than n
    // entries.
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> keys(n);
    for (auto& k : keys) k = rng() & 0xffffffffffull;
    return keys;
}

// Look-ups of present keys in random order, table prebuilt outside the loop.
void BM_HashTableGetOurs(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const auto keys = randomKeys(n, 1);
    kv::HashTable<uint64_t, uint64_t> table(32);
    for (uint64_t k : keys) table.set(k, k);
    // Seed 1 again yields the very keys inserted above, so every look-up hits.
    const auto probes = randomKeys(n, 1);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.get(probes[i]));
        // Wrapping by comparison keeps a division out of the timed look-up.
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Same keys, probes and starting bucket count as the Ours version. The two names may differ only
// in "Ours" and "Std", since printRatios pairs them that way.
void BM_HashTableGetStd(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const auto keys = randomKeys(n, 1);
    std::unordered_map<uint64_t, uint64_t> table(32);
    for (uint64_t k : keys) table[k] = k;
    const auto probes = randomKeys(n, 1);
    size_t i = 0;
    for (auto _ : state) {
        auto it = table.find(probes[i]);
        benchmark::DoNotOptimize(it);
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Misses: the engine probes for unknown senders on every new datagram.
void BM_HashTableMissOurs(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    kv::HashTable<uint64_t, uint64_t> table(32);
    for (uint64_t k : randomKeys(n, 1)) table.set(k, k);
    // Another seed gives unrelated keys. A chance hit is possible but rare: with 262144 keys and
    // as many probes over 40-bit values, about 2^36 / 2^40, or one in sixteen, is expected in a
    // full pass.
    const auto probes = randomKeys(n, 2);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.get(probes[i]));
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HashTableMissStd(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    std::unordered_map<uint64_t, uint64_t> table(32);
    for (uint64_t k : randomKeys(n, 1)) table[k] = k;
    const auto probes = randomKeys(n, 2);
    size_t i = 0;
    for (auto _ : state) {
        auto it = table.find(probes[i]);
        benchmark::DoNotOptimize(it);
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Building a table of n entries from 32 buckets, growth included; the
// teardown is timed too, since owners churn whole tables.
void BM_HashTableInsertOurs(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    // The keys are made once, outside the timing; each iteration then builds and destroys its own
    // table.
    const auto keys = randomKeys(n, 3);
    for (auto _ : state) {
        kv::HashTable<uint64_t, uint64_t> table(32);
        for (uint64_t k : keys) table[k] = k;
        benchmark::DoNotOptimize(table.size());
    }
    // Counts n insertions per iteration, so the rate is per insertion rather than per table.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_HashTableInsertStd(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const auto keys = randomKeys(n, 3);
    for (auto _ : state) {
        std::unordered_map<uint64_t, uint64_t> table(32);
        for (uint64_t k : keys) table[k] = k;
        benchmark::DoNotOptimize(table.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Keys and values alone take 16 bytes an entry, so the sizes hold 1 KiB, 64 KiB and 4 MiB. Each
// pair needs the same arguments, because they become part of the name that printRatios matches.
BENCHMARK(BM_HashTableGetOurs)->Arg(64)->Arg(4096)->Arg(262144);
BENCHMARK(BM_HashTableGetStd)->Arg(64)->Arg(4096)->Arg(262144);
BENCHMARK(BM_HashTableMissOurs)->Arg(64)->Arg(4096)->Arg(262144);
BENCHMARK(BM_HashTableMissStd)->Arg(64)->Arg(4096)->Arg(262144);
BENCHMARK(BM_HashTableInsertOurs)->Arg(64)->Arg(4096)->Arg(262144);
BENCHMARK(BM_HashTableInsertStd)->Arg(64)->Arg(4096)->Arg(262144);

using PacketBuffer = kv::Buffer<5776>;

// A packet-like mix of field widths, appended until the buffer is full.
void BM_BufferAppend(benchmark::State& state) {
    PacketBuffer b;
    const uint8_t payload[32] = {1, 2, 3};
    // Must equal the bytes appended per round, as the loop condition relies on it to stay within
    // capacity. At 47 bytes, 122 rounds fit in 5776, filling 5734.
    constexpr unsigned ROUND = 1 + 2 + 4 + 8 + 32;
    int64_t bytes = 0;
    for (auto _ : state) {
        b.clear();
        while (b.size() + ROUND <= PacketBuffer::capacity()) {
            b.append(uint8_t(1));
            b.append(uint16_t(2));
            b.append(uint32_t(3));
            b.append(uint64_t(4));
            b.append(payload, sizeof(payload));
        }
        benchmark::DoNotOptimize(b.data());
        bytes += b.size();
    }
    state.SetBytesProcessed(bytes);
}

// Big-endian reads across a full packet, the decoders' pattern.
void BM_BufferAt(benchmark::State& state) {
    PacketBuffer b;
    std::mt19937 rng(4);
    while (b.size() < PacketBuffer::capacity()) b.append(uint8_t(rng()));
    int64_t bytes = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        // The last read covers i + 6 to i + 13, so i + 14 <= size keeps it inside the buffer. For
        // 5776 bytes that makes 412 steps, the last at 5754.
        for (unsigned i = 0; i + 14 <= b.size(); i += 14) {
            sum += b[i];
            sum += b.at<uint16_t>(i + 1);
            sum += b.at<uint32_t>(i + 3);
            sum += b.at<uint64_t>(i + 6);
        }
        benchmark::DoNotOptimize(sum);
        // Rounds down to whole steps: 5768 of 5776 bytes.
        bytes += b.size() / 14 * 14;
    }
    state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_BufferAppend);
BENCHMARK(BM_BufferAt);

// Console output plus a remembered time per run, for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregate rows such as means are not remembered. If a benchmark is repeated, the last
    // repetition's time replaces the earlier ones.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios() const {
        std::printf("\nstd::unordered_map time / HashTable time (above 1: ours is faster)\n");
        for (const auto& [name, ours] : times_) {
            const auto at = name.find("Ours");
            if (at == std::string::npos) continue;
            // Turns "BM_HashTableGetOurs/64" into "BM_HashTableGetStd/64". If a filter left the
            // partner out, no line is printed.
            std::string other = name;
            other.replace(at, 4, "Std");
            auto it = times_.find(other);
            if (it != times_.end() && ours > 0) std::printf("  %-32s %6.2f\n", name.c_str(), it->second / ours);
        }
    }

private:
    // CPU time per iteration, keyed by the full benchmark name with its argument.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Has to come before the run, because the context is printed ahead of the first result.
    addBuildContext();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Reads the times that ReportRuns stored, so it can only follow the run.
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
