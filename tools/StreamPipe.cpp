// Carries TCP byte streams over a joined network through its port (or, with
// --kernel, over the host's own TCP for comparison) and reports what went
// through: byte count, SHA-512 digest, time and throughput.
//
// Servers (listen on PORT of this node's address on the network):
//   kvtool_StreamPipe recv  NWID PORT          read each connection to its end
//   kvtool_StreamPipe serve NWID PORT BYTES    send BYTES to each, then close
//   kvtool_StreamPipe echo  NWID PORT          send back what arrives, concurrently
//   kvtool_StreamPipe hold  NWID PORT          listen, never accept, until --timeout
// Clients (connect to ADDR:PORT on the network):
//   kvtool_StreamPipe send   NWID ADDR PORT BYTES     send BYTES, then close
//   kvtool_StreamPipe fetch  NWID ADDR PORT           read to the end
//   kvtool_StreamPipe fanout NWID ADDR PORT CONNS BYTES
//                            CONNS connections at once, each sends BYTES to an
//                            echo server and checks what comes back
//   kvtool_StreamPipe ping   NWID ADDR PORT COUNT     1-byte request/reply times
// Options: --count N (servers: connections to serve, default 1; 0 = until
// --timeout), --timeout S (every wait, default 30), --seed N (the sent bytes),
// --kernel (host TCP; NWID is ignored), --nodigest (no hashing, for
// throughput figures that the digest would cap).
//
// One line per stream, "sent|received bytes=N sha512=HEX32 seconds=S
// mbit_s=R"; errors print "streampipe: WHAT: strerror" and exit with 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/SHA512.hpp"
#include "core/Utils.hpp"
#include "netcon/client/kvnc_client.h"

namespace {

struct Options {
    uint64_t networkId = 0;
    int timeoutMs = 30000;
    uint64_t seed = 1;
    unsigned count = 1;
    bool kernel = false;
    bool digest = true;
};
Options opt;

constexpr size_t PIPE_CHUNK = 65536;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "streampipe: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: kvtool_StreamPipe VERB NWID ARGS... [--count N] [--timeout S] [--seed N] [--kernel] [--nodigest]\n"
                 "  recv PORT | serve PORT BYTES | echo PORT | hold PORT          (servers)\n"
                 "  send ADDR PORT BYTES | fetch ADDR PORT | ping ADDR PORT COUNT (clients)\n"
                 "  fanout ADDR PORT CONNECTIONS BYTES\n");
    std::exit(2);
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Deterministic bytes (xorshift64*), so a receiver's digest can be compared
// with the sender's without shipping the data twice.
class ByteSource {
public:
    explicit ByteSource(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL | 1) {}
    void fill(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; i += 8) {
            state_ ^= state_ >> 12; state_ ^= state_ << 25; state_ ^= state_ >> 27;
            uint64_t v = state_ * 0x2545F4914F6CDD1DULL;
            std::memcpy(out + i, &v, std::min<size_t>(8, n - i));
        }
    }
private:
    uint64_t state_;
};

struct StreamReport {
    uint64_t bytes = 0;
    std::string digest;
    double seconds = 0;
};

void printReport(const char* verb, const StreamReport& r) {
    double mbit = r.seconds > 0 ? static_cast<double>(r.bytes) * 8 / r.seconds / 1e6 : 0;
    std::printf("%s bytes=%llu sha512=%s seconds=%.3f mbit_s=%.1f\n", verb,
                static_cast<unsigned long long>(r.bytes), r.digest.c_str(), r.seconds, mbit);
    std::fflush(stdout);
}

void hashUpdate(kv::SHA512& h, const uint8_t* p, size_t n) {
    if (opt.digest) h.update(p, n);
}

std::string finishDigest(kv::SHA512& h) {
    if (!opt.digest) return "-";
    uint8_t d[kv::SHA512::DIGEST_LEN];
    h.finish(d);
    return kv::Utils::toHex(d, 16);
}

// ---- The two transports ---------------------------------------------------

sockaddr_in endpoint(const char* addr, const char* port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        errno = EINVAL;
        die("address");
    }
    return sa;
}

bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        if (n > 0) return true;
        if (n == 0) { errno = ETIMEDOUT; return false; }
        if (errno != EINTR) return false;
    }
}

int openConnection(const sockaddr_in& to) {
    if (!opt.kernel) return kvnc_connect(opt.networkId, &to, opt.timeoutMs);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
        int e = errno; close(fd); errno = e;
        return -1;
    }
    return fd;
}

int openListener(uint16_t port) {
    if (!opt.kernel) return kvnc_listen(opt.networkId, port, 128);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || listen(fd, 128) < 0) {
        int e = errno; close(fd); errno = e;
        return -1;
    }
    return fd;
}

int acceptOne(int lfd, int timeoutMs) {
    if (!opt.kernel) return kvnc_accept(lfd, timeoutMs);
    if (!waitFor(lfd, POLLIN, timeoutMs)) return -1;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

void closeStream(int fd) {
    if (opt.kernel) close(fd); else kvnc_close(fd);
}

// ---- Moving bytes -----------------------------------------------------------

// Whole buffer out, each stall bounded by the timeout. false with errno.
bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) { p += w; n -= static_cast<size_t>(w); continue; }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (!waitFor(fd, POLLOUT, opt.timeoutMs)) return false;
    }
    return true;
}

// Up to n bytes; 0 at end of stream; -1 with errno (ETIMEDOUT for a stall).
ssize_t readSome(int fd, uint8_t* p, size_t n) {
    for (;;) {
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (!waitFor(fd, POLLIN, opt.timeoutMs)) return -1;
    }
}

bool sendStream(int fd, uint64_t total, StreamReport* r) {
    std::vector<uint8_t> buf(PIPE_CHUNK);
    ByteSource src(opt.seed);
    kv::SHA512 h;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t left = total; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        src.fill(buf.data(), n);
        hashUpdate(h, buf.data(), n);
        if (!writeAll(fd, buf.data(), n)) return false;
        left -= n;
        r->bytes += n;
    }
    r->seconds = secondsSince(t0);
    r->digest = finishDigest(h);
    return true;
}

bool readStream(int fd, StreamReport* r) {
    std::vector<uint8_t> buf(PIPE_CHUNK);
    kv::SHA512 h;
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        ssize_t n = readSome(fd, buf.data(), buf.size());
        if (n < 0) return false;
        if (n == 0) break;
        hashUpdate(h, buf.data(), static_cast<size_t>(n));
        r->bytes += static_cast<uint64_t>(n);
    }
    r->seconds = secondsSince(t0);
    r->digest = finishDigest(h);
    return true;
}

void echoStream(int fd) {
    std::vector<uint8_t> buf(PIPE_CHUNK);
    for (;;) {
        ssize_t n = readSome(fd, buf.data(), buf.size());
        if (n <= 0 || !writeAll(fd, buf.data(), static_cast<size_t>(n))) break;
    }
    closeStream(fd);
}

// ---- Verbs ------------------------------------------------------------------

int listenerOrDie(const char* port) {
    int lfd = openListener(static_cast<uint16_t>(std::atoi(port)));
    if (lfd < 0) die("listen");
    std::printf("listening port=%s\n", port);
    std::fflush(stdout);
    return lfd;
}

// Serves opt.count connections (0: until the timeout passes without one).
template <typename Serve>
int serveLoop(int lfd, Serve serve) {
    std::vector<std::thread> workers;
    for (unsigned i = 0; opt.count == 0 || i < opt.count; ++i) {
        int fd = acceptOne(lfd, opt.timeoutMs);
        if (fd < 0) {
            if (opt.count == 0 && errno == ETIMEDOUT) break;
            die("accept");
        }
        workers.emplace_back(serve, fd);
    }
    for (auto& w : workers) w.join();
    closeStream(lfd);
    return 0;
}

int verbRecv(char** a) {
    int lfd = listenerOrDie(a[0]);
    std::atomic<int> failures{0};
    serveLoop(lfd, [&](int fd) {
        StreamReport r;
        if (!readStream(fd, &r)) { std::perror("streampipe: read"); failures++; }
        else printReport("received", r);
        closeStream(fd);
    });
    return failures == 0 ? 0 : 1;
}

int verbServe(char** a) {
    int lfd = listenerOrDie(a[0]);
    uint64_t bytes = std::strtoull(a[1], nullptr, 10);
    std::atomic<int> failures{0};
    serveLoop(lfd, [&](int fd) {
        StreamReport r;
        if (!sendStream(fd, bytes, &r)) { std::perror("streampipe: write"); failures++; }
        else printReport("sent", r);
        closeStream(fd);
    });
    return failures == 0 ? 0 : 1;
}

int verbEcho(char** a) {
    int lfd = listenerOrDie(a[0]);
    return serveLoop(lfd, echoStream);
}

int verbHold(char** a) {
    int lfd = listenerOrDie(a[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(opt.timeoutMs));
    closeStream(lfd);
    return 0;
}

int connectOrDie(const char* addr, const char* port) {
    int fd = openConnection(endpoint(addr, port));
    if (fd < 0) die("connect");
    return fd;
}

int verbSend(char** a) {
    int fd = connectOrDie(a[0], a[1]);
    StreamReport r;
    auto t0 = std::chrono::steady_clock::now();
    if (!sendStream(fd, std::strtoull(a[2], nullptr, 10), &r)) die("write");
    closeStream(fd);
    // The time includes the close: the port has taken the last byte then.
    r.seconds = secondsSince(t0);
    printReport("sent", r);
    return 0;
}

int verbFetch(char** a) {
    int fd = connectOrDie(a[0], a[1]);
    StreamReport r;
    if (!readStream(fd, &r)) die("read");
    closeStream(fd);
    printReport("received", r);
    return 0;
}

// Every connection opens before any sends, so all are open at once.
int verbFanout(char** a) {
    unsigned conns = static_cast<unsigned>(std::atoi(a[2]));
    uint64_t bytes = std::strtoull(a[3], nullptr, 10);
    sockaddr_in to = endpoint(a[0], a[1]);
    std::vector<int> fds;
    for (unsigned i = 0; i < conns; ++i) {
        int fd = openConnection(to);
        if (fd < 0) die("connect");
        fds.push_back(fd);
    }
    std::atomic<unsigned> ok{0};
    std::vector<std::thread> workers;
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < conns; ++i) {
        workers.emplace_back([&, i] {
            int fd = fds[i];
            StreamReport out, back;
            std::thread writer([&] {
                ByteSource src(opt.seed + i);
                std::vector<uint8_t> buf(PIPE_CHUNK);
                kv::SHA512 h;
                for (uint64_t left = bytes; left > 0;) {
                    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
                    src.fill(buf.data(), n);
                    hashUpdate(h, buf.data(), n);
                    if (!writeAll(fd, buf.data(), n)) break;
                    left -= n;
                    out.bytes += n;
                }
                out.digest = finishDigest(h);
            });
            std::vector<uint8_t> buf(PIPE_CHUNK);
            kv::SHA512 h;
            while (back.bytes < bytes) {
                ssize_t n = readSome(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - back.bytes)));
                if (n <= 0) break;
                hashUpdate(h, buf.data(), static_cast<size_t>(n));
                back.bytes += static_cast<uint64_t>(n);
            }
            back.digest = finishDigest(h);
            writer.join();
            if (out.bytes == bytes && back.bytes == bytes && out.digest == back.digest) ok++;
            else std::fprintf(stderr, "streampipe: connection %u: sent %llu, echoed %llu, digests %s\n", i,
                              static_cast<unsigned long long>(out.bytes), static_cast<unsigned long long>(back.bytes),
                              out.digest == back.digest ? "equal" : "differ");
            closeStream(fd);
        });
    }
    for (auto& w : workers) w.join();
    std::printf("fanout connections=%u ok=%u bytes_each=%llu seconds=%.3f\n", conns, ok.load(),
                static_cast<unsigned long long>(bytes), secondsSince(t0));
    return ok == conns ? 0 : 1;
}

int verbPing(char** a) {
    int fd = connectOrDie(a[0], a[1]);
    unsigned count = static_cast<unsigned>(std::atoi(a[2]));
    std::vector<double> ms;
    uint8_t b = 'p';
    for (unsigned i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (!writeAll(fd, &b, 1)) die("write");
        ssize_t n = readSome(fd, &b, 1);
        if (n <= 0) { if (n == 0) errno = ECONNRESET; die("read"); }
        ms.push_back(secondsSince(t0) * 1000);
    }
    closeStream(fd);
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("rtt count=%u min_ms=%.3f median_ms=%.3f mean_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", count, ms.front(),
                ms[ms.size() / 2], sum / ms.size(), ms[ms.size() * 99 / 100], ms.back());
    return 0;
}

struct Verb {
    const char* name;
    int args;  // after NWID
    int (*run)(char**);
};
const Verb VERBS[] = {
    {"recv", 1, verbRecv},   {"serve", 2, verbServe}, {"echo", 1, verbEcho},     {"hold", 1, verbHold},
    {"send", 3, verbSend},   {"fetch", 2, verbFetch}, {"fanout", 4, verbFanout}, {"ping", 3, verbPing},
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> pos;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        auto value = [&]() -> const char* { if (i + 1 >= argc) usage(); return argv[++i]; };
        if (s == "--timeout") opt.timeoutMs = static_cast<int>(std::atof(value()) * 1000);
        else if (s == "--seed") opt.seed = std::strtoull(value(), nullptr, 10);
        else if (s == "--count") opt.count = static_cast<unsigned>(std::atoi(value()));
        else if (s == "--kernel") opt.kernel = true;
        else if (s == "--nodigest") opt.digest = false;
        else if (s.size() > 1 && s[0] == '-' && s[1] == '-') usage();
        else pos.push_back(argv[i]);
    }
    if (pos.size() < 2) usage();
    if (!opt.kernel) opt.networkId = std::strtoull(pos[1], nullptr, 16);
    for (const Verb& v : VERBS) {
        if (std::strcmp(pos[0], v.name) != 0) continue;
        if (static_cast<int>(pos.size()) != 2 + v.args) usage();
        return v.run(pos.data() + 2);
    }
    usage();
}
