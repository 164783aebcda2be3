// The control interface of a live service on loopback: requests per second
// on one keep-alive connection and over 50 concurrent connections; then the
// idle resident memory of a leaf and its time from start (identity already
// on disk) to ONLINE against a local root. Both services are real processes
// of the built program, in a temporary directory, on 127.0.0.1 only, and are
// stopped by their pids at the end.
//
//   bench_ControlApiBench [--benchmark_...]   (KV_BIN_DIR overrides where
//   kelvorin-one and tools/kvtool_WorldBuilder are looked for)
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ServiceProcesses.hpp"

namespace {

std::string binDir;
std::string runDir;
std::string token;
unsigned leafPort = 0;
std::vector<pid_t> children;

bool run(const std::string& command) { return runCommand(command); }

pid_t startService(const std::string& home, unsigned port) {
    const pid_t pid = startServiceProcess(binDir, home, port);
    children.push_back(pid);
    return pid;
}

// One keep-alive connection speaking just enough HTTP/1.1.
class Connection {
public:
    explicit Connection(unsigned port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Status code of one GET, or 0; the body in body().
    unsigned get(const std::string& path) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KV1-Auth: " + token + "\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return 0;
        size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return 0;
        const size_t lengthAt = buffer_.find("Content-Length: ");
        if (lengthAt == std::string::npos || lengthAt > headEnd) return 0;
        const size_t length = std::strtoul(buffer_.c_str() + lengthAt + 16, nullptr, 10);
        while (buffer_.size() < headEnd + 4 + length)
            if (!fill()) return 0;
        const unsigned status = unsigned(std::atoi(buffer_.c_str() + 9));
        body_ = buffer_.substr(headEnd + 4, length);
        buffer_.erase(0, headEnd + 4 + length);
        return status;
    }
    const std::string& body() const { return body_; }

private:
    bool fill() {
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buffer_.append(chunk, size_t(n));
        return true;
    }
    int fd_ = -1;
    std::string buffer_, body_;
};

void requests(benchmark::State& state, const char* path) {
    Connection c(leafPort);
    if (!c.ok()) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (auto _ : state) {
        if (c.get(path) != 200) {
            state.SkipWithError("request failed");
            return;
        }
        benchmark::DoNotOptimize(c.body().data());
    }
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StatusOneKeepAliveConnection(benchmark::State& state) { requests(state, "/status"); }
BENCHMARK(BM_StatusOneKeepAliveConnection)->UseRealTime();

void BM_PeerListOneKeepAliveConnection(benchmark::State& state) { requests(state, "/peer"); }
BENCHMARK(BM_PeerListOneKeepAliveConnection)->UseRealTime();

// 50 clients at once, each on its own keep-alive connection; the rate
// counter summed over the threads is the service's total.
void BM_Status50Connections(benchmark::State& state) { requests(state, "/status"); }
BENCHMARK(BM_Status50Connections)->Threads(50)->UseRealTime();

bool setUp() {
    char name[] = "/tmp/kv-bench-controlapi-XXXXXX";
    if (!::mkdtemp(name)) return false;
    runDir = name;
    const std::string builder = binDir + "/tools/kvtool_WorldBuilder";
    // Below the usual ephemeral range, where outgoing connections take ports.
    const unsigned rootPort = 10000 + unsigned(::getpid() % 22000);
    leafPort = rootPort + 1;
    const std::string root = runDir + "/root", leaf = runDir + "/leaf";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(leaf);
    if (!run(builder + " genid " + root + "/identity.secret " + root + "/identity.public >/dev/null") ||
        !run(builder + " genid " + leaf + "/identity.secret " + leaf + "/identity.public >/dev/null") ||
        !run(builder + " genid " + runDir + "/signer.secret " + runDir + "/signer.public >/dev/null") ||
        !run(builder + " make --out " + runDir + "/world --id 4242 --timestamp " +
             std::to_string(uint64_t(std::time(nullptr)) * 1000) + " --signer " + runDir + "/signer.secret --root " +
             root + "/identity.public 127.0.0.1/" + std::to_string(rootPort) + " >/dev/null")) {
        std::fprintf(stderr, "could not build the test World with %s\n", builder.c_str());
        return false;
    }
    std::filesystem::copy_file(runDir + "/world", root + "/world");
    std::filesystem::copy_file(runDir + "/world", leaf + "/world");

    startService(root, rootPort);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t leafPid = startService(leaf, leafPort);
    const auto deadline = t0 + std::chrono::seconds(60);
    double onlineMs = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        token = slurp(leaf + "/authtoken.secret");
        if (!token.empty()) {
            Connection c(leafPort);
            if (c.ok() && c.get("/status") == 200 && c.body().find("\"online\": true") != std::string::npos) {
                onlineMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (onlineMs < 0) {
        std::fprintf(stderr, "the leaf did not come ONLINE within 60 s\n");
        return false;
    }
    // Idle for a while once online, then its resident set.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string rss = "?";
    std::istringstream status(slurp("/proc/" + std::to_string(leafPid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) rss = line.substr(6);
    rss.erase(0, rss.find_first_not_of(" \t"));
    std::printf("leaf start (identity on disk) to ONLINE against a local root: %.0f ms\n", onlineMs);
    std::printf("idle leaf resident memory (VmRSS): %s\n", rss.c_str());
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    return runAroundServices(argc, argv, binDir, setUp, children, runDir);
}
