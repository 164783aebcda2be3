// UDP through two user-space stack ports in one process, wired back to back
// (no engine, no encryption), used through the client library as programs
// use it: datagrams per second and Mbit/s that arrive, and the share lost.
// The sender keeps at most a window of datagrams unanswered by the reader,
// so the figure is what the path carries, not how fast it can drop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "bench/BenchContext.hpp"
#include "netcon/NetconTrace.hpp"
#include "netcon/client/kvnc_client.h"
#include "tests/netcon/PortPair.hpp"

namespace {

using kv::test::PortPair;

constexpr long DATAGRAMS_PER_ROUND = 20000;
constexpr long WINDOW = 128;
// A window that makes no progress this long has lost datagrams: the
// sender goes on and the loss is counted.
constexpr auto STALL = std::chrono::milliseconds(20);

void BM_PortToPortDatagrams(benchmark::State& state) {
    if (!std::getenv("KV_NETCON_TRACE")) kv::setNetconTraceLevel(0);
    const size_t size = static_cast<size_t>(state.range(0));
    // One pair for every run: a process can load only so many stack copies.
    static PortPair pair;
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, pair.ipB().c_str(), &to.sin_addr);
    // Ports the stack picks: the last run's sockets may still be closing.
    const int server = kvnc_udp_open(pair.nwidB(), AF_INET, nullptr, 0);
    const int client = kvnc_udp_open(pair.nwidA(), AF_INET, nullptr, 0);
    struct sockaddr_in bound;
    socklen_t boundLength = sizeof(bound);
    if (server >= 0 && kvnc_names(server, reinterpret_cast<struct sockaddr*>(&bound), &boundLength, nullptr, nullptr) == 0)
        to.sin_port = bound.sin_port;
    if (server < 0 || client < 0) {
        state.SkipWithError("no UDP sockets on the ports");
        return;
    }
    std::vector<uint8_t> payload(size, 0x5a);
    // The first datagram waits for address resolution, which holds only a
    // few: resolved before the clock starts.
    std::vector<uint8_t> warm(size + 64);
    for (int i = 0; i < 50; ++i) {
        kvnc_udp_sendto(client, payload.data(), payload.size(), reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
        if (kvnc_udp_recvfrom(server, warm.data(), warm.size(), nullptr, nullptr, 100) >= 0) break;
    }
    while (kvnc_udp_recvfrom(server, warm.data(), warm.size(), nullptr, nullptr, 50) >= 0) {
    }
    long sentTotal = 0, receivedTotal = 0;
    for (auto _ : state) {
        std::atomic<long> received{0};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            std::vector<uint8_t> in(size + 64);
            while (!done.load()) {
                if (kvnc_udp_recvfrom(server, in.data(), in.size(), nullptr, nullptr, 50) >= 0) received.fetch_add(1);
            }
        });
        long sent = 0;
        auto lastProgress = std::chrono::steady_clock::now();
        long lastSeen = 0;
        while (sent < DATAGRAMS_PER_ROUND) {
            const long seen = received.load();
            if (seen != lastSeen) {
                lastSeen = seen;
                lastProgress = std::chrono::steady_clock::now();
            }
            if (sent - seen >= WINDOW &&
                std::chrono::steady_clock::now() - lastProgress < STALL) {
                std::this_thread::yield();
                continue;
            }
            if (kvnc_udp_sendto(client, payload.data(), payload.size(), reinterpret_cast<struct sockaddr*>(&to),
                                sizeof(to)) < 0)
                break;
            ++sent;
            if (sent - seen >= WINDOW) lastProgress = std::chrono::steady_clock::now();
        }
        const auto tail = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (received.load() < sent && std::chrono::steady_clock::now() < tail) std::this_thread::yield();
        done.store(true);
        reader.join();
        sentTotal += sent;
        receivedTotal += received.load();
    }
    state.counters["datagrams"] =
        benchmark::Counter(static_cast<double>(receivedTotal), benchmark::Counter::kIsRate);
    state.counters["Mbit"] =
        benchmark::Counter(static_cast<double>(receivedTotal) * static_cast<double>(size) * 8 / 1e6,
                           benchmark::Counter::kIsRate);
    state.counters["lost%"] = sentTotal ? 100.0 * static_cast<double>(sentTotal - receivedTotal) / sentTotal : 0;
    state.SetLabel("payload " + std::to_string(size) + " B, window " + std::to_string(WINDOW));
    kvnc_close(client);
    kvnc_close(server);
}
// 64 B, a typical query, one full frame, and one needing seven fragments.
BENCHMARK(BM_PortToPortDatagrams)->Arg(64)->Arg(512)->Arg(1376)->Arg(9000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBenchmarksWithContext(argc, argv); }
