// What the stream front ends' byte pump can carry by itself, next to the
// same bytes written straight into a socketpair: one stream from a
// socketpair (as the port hands a network connection over) through the
// pump onto loopback TCP (as a proxy or forward client holds it). The
// ports carry about 1.5 Gbit/s per stream, so the pump's own figure shows
// how much room it leaves.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BenchContext.hpp"
#include "cli/EventLoop.hpp"
#include "cli/StreamPump.hpp"

namespace {

void stream(int from, int to, size_t total) {
    std::vector<char> out(1 << 20, 'x'), in(1 << 17);
    std::thread writer([&] {
        for (size_t done = 0; done < total;) {
            const ssize_t n = ::write(from, out.data(), std::min(out.size(), total - done));
            if (n <= 0) break;
            done += size_t(n);
        }
    });
    for (size_t got = 0; got < total;) {
        struct pollfd p = {to, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        const ssize_t n = ::read(to, in.data(), in.size());
        if (n <= 0) break;
        got += size_t(n);
    }
    writer.join();
}

void report(benchmark::State& state, size_t total) {
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    state.counters["Gbit/s"] =
        benchmark::Counter(double(total) * 8 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SocketpairAlone(benchmark::State& state) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    const size_t total = size_t(state.range(0)) << 20;
    for (auto _ : state) stream(pair[0], pair[1], total);
    report(state, total);
    close(pair[0]);
    close(pair[1]);
}
BENCHMARK(BM_SocketpairAlone)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connected loopback TCP pair.
bool tcpPair(int& client, int& server) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in at;
    std::memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&at), sizeof(at)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<struct sockaddr*>(&at), &len) != 0) {
        close(listener);
        return false;
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = connect(client, reinterpret_cast<struct sockaddr*>(&at), sizeof(at)) == 0;
    server = ok ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    return ok && server >= 0;
}

void BM_SocketpairThroughPumpToLoopbackTcp(benchmark::State& state) {
    int pair[2], client, server;
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    if (!tcpPair(client, server)) {
        state.SkipWithError("no loopback TCP");
        return;
    }
    auto loop = std::make_unique<kv::EventLoop>();
    auto pump = std::make_unique<kv::StreamPump>(*loop, size_t(state.range(1)) << 10);
    kv::StreamEnd network, local;
    network.fd = pair[1];
    network.network = true;
    local.fd = server;
    pump->relay(network, local, "", nullptr);
    std::thread runner([&] { loop->run(nullptr, 1000); });
    const size_t total = size_t(state.range(0)) << 20;
    for (auto _ : state) stream(pair[0], client, total);
    report(state, total);
    state.SetLabel(std::to_string(state.range(1)) + " KiB per direction");
    loop->stop();
    runner.join();
    pump.reset();
    close(pair[0]);
    close(client);
}
BENCHMARK(BM_SocketpairThroughPumpToLoopbackTcp)
    ->Args({256, 128})
    ->Args({256, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBenchmarksWithContext(argc, argv); }
