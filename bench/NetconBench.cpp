// Throughput of one TCP stream between two user-space stack ports in one
// process, wired back to back (no engine, no encryption): what the ports,
// their RPC socketpairs and the stack copies can carry by themselves.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/BenchContext.hpp"
#include "netcon/NetconTrace.hpp"
#include "tests/netcon/PortPair.hpp"
#include "tests/netcon/RpcTestClient.hpp"

namespace {

using kv::test::PortPair;
using kv::test::RpcTestClient;

// Moves `total` bytes from a descriptor on port A to one on port B.
void streamOnce(int from, int to, size_t total, std::vector<uint8_t>& buffer) {
    std::thread writer([&] {
        for (size_t done = 0; done < total;) {
            const ssize_t n = ::write(from, buffer.data(), std::min(buffer.size(), total - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    });
    std::vector<uint8_t> in(1 << 16);
    for (size_t got = 0; got < total;) {
        struct pollfd p = {to, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        const ssize_t n = ::read(to, in.data(), in.size());
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    writer.join();
}

void BM_PortToPortSingleStream(benchmark::State& state) {
    if (!std::getenv("KV_NETCON_TRACE")) kv::setNetconTraceLevel(0);
    PortPair pair;
    RpcTestClient listenRpc(pair.b().name()), connectRpc(pair.a().name());
    const int listener = listenRpc.listenOn(pair.ipB().c_str(), 7100);
    int accepted = -1;
    std::thread acceptor([&] { accepted = listenRpc.acceptOn(listener); });
    const int connected = connectRpc.connectTo(pair.ipB().c_str(), 7100);
    acceptor.join();
    if (listener < 0 || connected < 0 || accepted < 0) {
        state.SkipWithError("no connection between the ports");
        return;
    }
    const size_t total = static_cast<size_t>(state.range(0)) << 20;
    std::vector<uint8_t> buffer(1 << 20, 0x5a);
    for (auto _ : state) streamOnce(connected, accepted, total, buffer);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(total) * 8 / 1e9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
    // The four threads (writer, two ports, reader) together keep about one
    // core busy: what binds is the stack's 64 KiB window over a round trip
    // made of thread wake-ups (frame queues, socketpairs), about 0.6 ms,
    // with 1460-byte segments (the stack's MSS).
    state.SetLabel("one stream, MSS 1460, window 64 KiB");
    ::close(connected);
    ::close(accepted);
    ::close(listener);
}
BENCHMARK(BM_PortToPortSingleStream)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBenchmarksWithContext(argc, argv); }
