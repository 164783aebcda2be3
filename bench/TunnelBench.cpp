// The TCP fallback tunnel's cost against direct UDP, in one run: one
// 1,400-byte packet's round trip, and the throughput of windows of 64
// packets, to a UDP echo on loopback, once directly and once through the
// relay (framed over TCP, carried out as UDP, framed back). The relay runs
// in this process on its own thread; loopback destinations are allowed for
// it here only.
//
//   bench_TunnelBench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchContext.hpp"
#include "host/TcpTunnel.hpp"
#include "tools/TunnelRelay.hpp"

namespace {

using namespace kv;

constexpr unsigned PACKET_BYTES = 1400;
// Packets in flight at once in the throughput runs: 64 × 1,400 = 89,600 payload bytes per window.
constexpr unsigned WINDOW = 64;

// Reads back the port the kernel picked, since udpSocket() binds to port 0 and the number is not
// known until then.
InetAddress boundAddress(int fd) {
    struct sockaddr_storage a = {};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
    return InetAddress(a);
}

int udpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const InetAddress at = InetAddress::fromIpString("127.0.0.1", 0);
    ::bind(fd, at.asSockaddr(), at.sockaddrLength());
    // Asks for 4 MiB (4 << 20 = 4,194,304 bytes), far above one window's 89,600, because UDP drops
    // datagrams that find the buffer full and one lost packet ends a run. The kernel may grant
    // less.
    const int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    return fd;
}

// Sends every datagram back where it came from, until stopped.
class Echo {
public:
    // Members are initialised in declaration order, so thread_ has to stay the last one: loop()
    // uses fd_ and running_ as soon as the thread starts.
    Echo() : fd_(udpSocket()), at_(boundAddress(fd_)), thread_([this] { loop(); }) {}
    ~Echo() {
        // The flag goes first, then the join, then the close, so the loop never polls a closed
        // descriptor. The join can take about 100 ms, one poll timeout.
        running_.store(false);
        thread_.join();
        ::close(fd_);
    }
    const InetAddress& address() const { return at_; }

private:
    void loop() {
        char buf[65536];
        while (running_.load()) {
            struct pollfd p = {fd_, POLLIN, 0};
            // The timeout bounds how long a cleared running_ goes unnoticed when no traffic
            // arrives.
            if (::poll(&p, 1, 100) != 1) continue;
            struct sockaddr_storage from = {};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&from), &len);
            if (n > 0) ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<struct sockaddr*>(&from), len);
        }
    }
    const int fd_;
    const InetAddress at_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A path to the echo: sends packets, waits for them to come back.
class Path {
public:
    virtual ~Path() = default;
    // True when the whole packet was handed to the kernel, which says nothing about its arrival.
    virtual bool send(const std::string& packet) = 0;
    // One packet back, or false after a second without.
    virtual bool receive() = 0;
};

class DirectPath : public Path {
public:
    explicit DirectPath(const InetAddress& to) : fd_(udpSocket()), to_(to) {}
    ~DirectPath() override { ::close(fd_); }
    bool send(const std::string& p) override {
        return ::sendto(fd_, p.data(), p.size(), 0, to_.asSockaddr(), to_.sockaddrLength()) == ssize_t(p.size());
    }
    bool receive() override {
        struct pollfd p = {fd_, POLLIN, 0};
        char buf[65536];
        // Counts one non-empty datagram as one packet back; the contents are not compared.
        return ::poll(&p, 1, 1000) == 1 && ::recv(fd_, buf, sizeof(buf), 0) > 0;
    }

private:
    const int fd_;
    const InetAddress to_;
};

class TunnelPath : public Path {
public:
    TunnelPath(unsigned relayPort, const InetAddress& to) : to_(to) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Without TCP_NODELAY, Nagle's algorithm could hold a small segment back until earlier
        // data is acknowledged, and the round trip would measure that wait.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const InetAddress relay = InetAddress::fromIpString("127.0.0.1", relayPort);
        ok_ = ::connect(fd_, relay.asSockaddr(), relay.sockaddrLength()) == 0;
        std::string hello;
        appendTunnelHello(hello);
        // The hello goes out before any packet frame. It is skipped when the connect failed, and
        // either failure leaves ok_ false, which makePath() turns into a null path.
        ok_ = ok_ && ::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size());
    }
    ~TunnelPath() override { ::close(fd_); }
    bool ok() const { return ok_; }
    bool send(const std::string& p) override {
        std::string frame;
        appendTunnelPacket(frame, to_, p.data(), unsigned(p.size()));
        // MSG_NOSIGNAL makes a connection closed by the relay a failed send instead of a SIGPIPE
        // that ends the process.
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    }
    bool receive() override {
        // TCP keeps no packet boundaries, so one read may bring several frames or part of one. If
        // a read completes three, pending_ becomes 3, this call takes one and the next two return
        // without touching the socket. A read that completes none goes round again, with a new
        // one-second wait.
        while (pending_ == 0) {
            struct pollfd p = {fd_, POLLIN, 0};
            char buf[65536];
            if (::poll(&p, 1, 1000) != 1) return false;
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) return false;
            in_.append(buf, size_t(n));
            readTunnelFrames(in_, [this](const InetAddress&, const uint8_t*, unsigned) {
                ++pending_;
                return true;
            });
        }
        --pending_;
        return true;
    }

private:
    int fd_;
    bool ok_;
    const InetAddress to_;
    std::string in_;
    // Packets already unframed but not yet claimed by a receive() call.
    unsigned pending_ = 0;
};

std::unique_ptr<Echo> echo;
std::unique_ptr<TunnelRelay> relay;
std::thread relayThread;
unsigned relayPort = 0;

std::unique_ptr<Path> makePath(bool tunnel) {
    if (!tunnel) return std::unique_ptr<Path>(new DirectPath(echo->address()));
    auto t = std::make_unique<TunnelPath>(relayPort, echo->address());
    if (!t->ok()) return nullptr;
    return t;
}

// Each call opens its own path, and the library may call this several times while it settles on an
// iteration count; the echo and the relay stay up throughout.
void roundTrip(benchmark::State& state, bool tunnel) {
    std::unique_ptr<Path> path = makePath(tunnel);
    const std::string packet(PACKET_BYTES, 'k');
    if (!path || !path->send(packet) || !path->receive()) {  // warm-up, outside the timing
        state.SkipWithError("no path to the echo");
        return;
    }
    for (auto _ : state) {
        if (!path->send(packet) || !path->receive()) {
            state.SkipWithError("packet lost");
            return;
        }
    }
    state.counters["round_trips/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void throughput(benchmark::State& state, bool tunnel) {
    std::unique_ptr<Path> path = makePath(tunnel);
    const std::string packet(PACKET_BYTES, 't');
    if (!path || !path->send(packet) || !path->receive()) {
        state.SkipWithError("no path to the echo");
        return;
    }
    for (auto _ : state) {
        // The whole window is sent before anything is read. Send results are not checked here: a
        // packet that never left shows up below as a receive() that times out.
        for (unsigned i = 0; i < WINDOW; ++i) path->send(packet);
        for (unsigned i = 0; i < WINDOW; ++i)
            if (!path->receive()) {
                state.SkipWithError("packet lost");
                return;
            }
    }
    // Counts payload once per packet although it travels out and back, and leaves out the tunnel's
    // framing: 89,600 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * WINDOW * PACKET_BYTES);
    state.counters["packets/s"] =
        benchmark::Counter(double(state.iterations()) * WINDOW, benchmark::Counter::kIsRate);
}

void BM_RoundTripDirectUdp(benchmark::State& state) { roundTrip(state, false); }
void BM_RoundTripTunnel(benchmark::State& state) { roundTrip(state, true); }
void BM_ThroughputDirectUdp(benchmark::State& state) { throughput(state, false); }
void BM_ThroughputTunnel(benchmark::State& state) { throughput(state, true); }
// Wall time is used in all four because the work is done partly on the echo and relay threads
// while this one sleeps in poll; its CPU time alone would miss that.
BENCHMARK(BM_RoundTripDirectUdp)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripTunnel)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThroughputDirectUdp)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThroughputTunnel)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    addBuildContext();
    echo.reset(new Echo());
    TunnelRelayLimits limits;
    // The runs hold one tunnel connection at a time, so four leaves slack.
    limits.maxConnections = 4;
    limits.allowLoopback = true;
    relay.reset(new TunnelRelay(limits));
    // Listening comes before the thread starts, so relayPort is set before any path is made; 0
    // means the relay could not listen.
    relayPort = relay->listen(InetAddress::fromIpString("127.0.0.1", 0));
    if (relayPort == 0) return 1;
    relayThread = std::thread([] { relay->run(); });
    benchmark::RunSpecifiedBenchmarks();
    // run() must have returned before the relay is destroyed, hence stop, join, reset. Leaving
    // relayThread unjoined would end the process through std::terminate at exit.
    relay->stop();
    relayThread.join();
    relay.reset();
    echo.reset();
    benchmark::Shutdown();
    return 0;
}
