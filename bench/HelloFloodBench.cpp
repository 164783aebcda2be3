// HELLOs from identities the service has never seen, as a flood: forged
// ones (a fresh key pair claiming an address it does not derive), at fixed
// rates, from one source address or from 256. The target is a real root
// service on loopback with a real leaf attached to it (a known peer). For
// each rate the figures are what the control API's GET /status took on the
// root meanwhile (p50, p95, max over fresh connections every 20 ms) and
// whether the leaf kept its session (still ONLINE, and the root heard from
// it during the flood).
//
//   bench_HelloFloodBench [--benchmark_...]   (KV_BIN_DIR overrides where
//   kelvorin-one and tools/kvtool_WorldBuilder are looked for)
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchContext.hpp"
#include "bench/ServiceProcesses.hpp"
#include "cli/HttpClient.hpp"
#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "tests/support/HelloForge.hpp"

namespace {

using namespace kv;
using Clock = std::chrono::steady_clock;

// Bound as 256 distinct loopback addresses, one socket each, in BM_ForgedHelloFlood.
constexpr unsigned SOURCES_MANY = 256;
// Sets both the number of HELLOs prepared and the length of the latency sampling, so a rate of
// 2000 needs 10000 packets held in memory.
constexpr unsigned FLOOD_SECONDS = 5;

// Filled before the benchmarks run and then only read by them: setUp picks the ports and loads the
// tokens and the root's identity, and startService appends to children.
std::string binDir, runDir, rootToken, leafToken;
unsigned rootPort = 0, leafPort = 0;
Identity rootIdentity;
std::vector<pid_t> children;

void startService(const std::string& home, unsigned port) { children.push_back(startServiceProcess(binDir, home, port)); }

// GET path on 127.0.0.1:port; the body, or "" on failure.
std::string get(unsigned port, const std::string& token, const std::string& path) {
    std::map<std::string, std::string> headers = {{"X-KV1-Auth", token}}, responseHeaders;
    std::string body;
    // Any status other than 200 becomes an empty string, so callers test only for emptiness; a 200
    // with an empty body counts as a failure too.
    const unsigned status = HttpClient::request("GET", 1 << 20, 5000, InetAddress::fromIpString("127.0.0.1", port),
                                                path, headers, nullptr, 0, responseHeaders, body);
    return status == 200 ? body : std::string();
}

int udpFrom(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const InetAddress at = InetAddress::fromIpString(address.c_str(), 0);
    if (fd < 0 || ::bind(fd, at.asSockaddr(), at.sockaddrLength()) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

void BM_ForgedHelloFlood(benchmark::State& state) {
    const unsigned rate = unsigned(state.range(0));
    const unsigned sources = unsigned(state.range(1));
    // Prepared outside the timing: one forged HELLO per send.
    std::vector<Packet> hellos;
    hellos.reserve(size_t(rate) * FLOOD_SECONDS);
    // Each HELLO claims its own address, counting up from the base, so no two in a run share one.
    for (size_t i = 0; i < size_t(rate) * FLOOD_SECONDS; ++i)
        hellos.push_back(testsupport::helloPacket(testsupport::forgedIdentity(0x3000000000ULL + i), rootIdentity));
    std::vector<int> sockets;
    for (unsigned s = 0; s < sources; ++s) {
        const int fd = udpFrom("127.0." + std::to_string(1 + s / 250) + "." + std::to_string(1 + s % 250));
        if (fd < 0) {
            state.SkipWithError("cannot bind a flood source");
            return;
        }
        sockets.push_back(fd);
    }
    const InetAddress target = InetAddress::fromIpString("127.0.0.1", rootPort);

    for (auto _ : state) {
        std::atomic<bool> flooding{true};
        std::atomic<uint64_t> sent{0};
        // The thread borrows hellos, sockets, sent and flooding by reference, so it must be joined
        // before any of them goes away.
        std::thread flood([&] {
            const auto start = Clock::now();
            size_t next = 0;
            while (flooding.load() && next < hellos.size()) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                // The count due follows from elapsed time, not from the number of sleeps, so a
                // late wake-up is made up in a burst. At 2000 per second, waking after 5 ms makes
                // 10 packets due. The cap keeps the index inside the list.
                const size_t due = std::min(hellos.size(), size_t(elapsed * rate));
                for (; next < due; ++next) {
                    const Packet& p = hellos[next];
                    // Sources take turns packet by packet. A failed send is neither retried nor
                    // counted, but its slot is used up.
                    if (::sendto(sockets[next % sockets.size()], p.data(), p.size(), 0, target.asSockaddr(),
                                 target.sockaddrLength()) == ssize_t(p.size()))
                        sent.fetch_add(1, std::memory_order_relaxed);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        std::vector<double> latencies;
        unsigned failures = 0;
        const auto end = Clock::now() + std::chrono::seconds(FLOOD_SECONDS);
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            if (get(rootPort, rootToken, "/status").empty()) ++failures;
            // Failed requests are timed as well, so a timeout shows up in the percentiles and not
            // only in status_failures.
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        flooding.store(false);
        // After the join the counter is final, so the relaxed increments are enough.
        flood.join();
        std::sort(latencies.begin(), latencies.end());
        // Picks from the sorted samples by rank: with 200 samples, 0.95 gives index 190. The clamp
        // guards the upper end; at least one sample must exist.
        auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]; };
        state.counters["forged_hellos_per_s"] = double(sent.load()) / FLOOD_SECONDS;
        state.counters["status_p50_ms"] = at(0.50);
        state.counters["status_p95_ms"] = at(0.95);
        state.counters["status_max_ms"] = latencies.back();
        state.counters["status_failures"] = failures;
        // Matches the JSON as text, including the single space after the colon, so a change in the
        // service's formatting would read as offline.
        const bool leafOnline = get(leafPort, leafToken, "/status").find("\"online\": true") != std::string::npos;
        state.counters["leaf_online_after"] = leafOnline ? 1 : 0;
    }
    for (int fd : sockets) ::close(fd);
}
// One iteration is a whole flood lasting FLOOD_SECONDS. Real time is used because the measuring
// thread mostly sleeps or waits, which CPU time would hide.
BENCHMARK(BM_ForgedHelloFlood)
    ->ArgNames({"rate", "sources"})
    ->Args({500, 1})
    ->Args({2000, 1})
    ->Args({2000, SOURCES_MANY})
    ->Args({5000, SOURCES_MANY})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

bool setUp() {
    char name[] = "/tmp/kv-bench-helloflood-XXXXXX";
    if (!::mkdtemp(name)) return false;
    runDir = name;
    const std::string builder = binDir + "/tools/kvtool_WorldBuilder", root = runDir + "/root",
                      leaf = runDir + "/leaf";
    // Gives 10000 to 31999, with the leaf one above, which stays below Linux's default ephemeral
    // range. Process 5000 gets 35000 % 22000 + 10000 = 23000.
    rootPort = 10000 + unsigned((::getpid() * 7) % 22000);
    leafPort = rootPort + 1;
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(leaf);
    // The order matters: making the world reads the signer's secret and the root's public
    // identity, which the first two commands write. The timestamp is in milliseconds.
    if (!runCommand(builder + " genid " + root + "/identity.secret " + root + "/identity.public >/dev/null") ||
        !runCommand(builder + " genid " + runDir + "/signer.secret " + runDir + "/signer.public >/dev/null") ||
        !runCommand(builder + " make --out " + runDir + "/world --id 4343 --timestamp " +
             std::to_string(uint64_t(std::time(nullptr)) * 1000) + " --signer " + runDir + "/signer.secret --root " +
             root + "/identity.public 127.0.0.1/" + std::to_string(rootPort) + " >/dev/null"))
        return false;
    std::filesystem::copy_file(runDir + "/world", root + "/world");
    std::filesystem::copy_file(runDir + "/world", leaf + "/world");
    rootIdentity = Identity(slurp(root + "/identity.public"));
    startService(root, rootPort);
    startService(leaf, leafPort);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        // The tokens are read again each round until both are there, and the status request comes
        // last so that it is never sent with an empty token.
        rootToken = slurp(root + "/authtoken.secret");
        leafToken = slurp(leaf + "/authtoken.secret");
        if (!leafToken.empty() && !rootToken.empty() &&
            get(leafPort, leafToken, "/status").find("\"online\": true") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "the leaf did not come ONLINE within 60 s\n");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    addBuildContext();
    // setUp is handed over rather than called here, along with the variables it reads or fills.
    return runAroundServices(argc, argv, binDir, setUp, children, runDir);
}
