// Streams between two ports wired back to back: every byte arrives, in
// order, both ways at once, with a reader slower than the writer.
#include <gtest/gtest.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "netcon/StreamWindow.hpp"
#include "netcon/client/kvnc_client.h"
#include "tests/netcon/PortPair.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace test {
namespace {

using Digest = std::vector<uint8_t>;

// Deterministic bytes for a stream, from its seed.
struct StreamBytes {
    uint64_t state;
    explicit StreamBytes(uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ULL + 1) {}
    void fill(uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            p[i] = static_cast<uint8_t>(state);
        }
    }
};

Digest expectedDigest(uint64_t seed, size_t total) {
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    StreamBytes bytes(seed);
    std::vector<uint8_t> chunk(65536);
    for (size_t done = 0; done < total;) {
        const size_t n = std::min(chunk.size(), total - done);
        bytes.fill(chunk.data(), n);
        crypto_hash_sha256_update(&h, chunk.data(), n);
        done += n;
    }
    Digest d(crypto_hash_sha256_BYTES);
    crypto_hash_sha256_final(&h, d.data());
    return d;
}

// Writes total bytes in writes of chunk bytes, then closes unless told to
// keep the descriptor. False on error.
bool writeStream(int fd, uint64_t seed, size_t total, size_t chunk, bool close = true) {
    StreamBytes bytes(seed);
    std::vector<uint8_t> buffer(chunk);
    bool ok = true;
    for (size_t done = 0; done < total && ok;) {
        const size_t n = std::min(chunk, total - done);
        bytes.fill(buffer.data(), n);
        for (size_t at = 0; at < n;) {
            const ssize_t w = ::write(fd, buffer.data() + at, n - at);
            if (w <= 0) {
                ok = false;
                break;
            }
            at += static_cast<size_t>(w);
        }
        done += n;
    }
    if (close) kvnc_close(fd);
    return ok;
}

struct Received {
    size_t bytes = 0;
    Digest digest;
};

// Reads to end of stream or `limit` bytes (at most 30 s), pausing pauseUs
// after each read of at most chunk bytes.
Received readStream(int fd, size_t chunk, unsigned pauseUs, size_t limit = SIZE_MAX) {
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    std::vector<uint8_t> buffer(chunk);
    Received r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (r.bytes < limit && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) continue;
        const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), limit - r.bytes));
        if (n <= 0) break;
        crypto_hash_sha256_update(&h, buffer.data(), static_cast<size_t>(n));
        r.bytes += static_cast<size_t>(n);
        if (pauseUs) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
    r.digest.resize(crypto_hash_sha256_BYTES);
    crypto_hash_sha256_final(&h, r.digest.data());
    if (limit == SIZE_MAX) kvnc_close(fd);
    return r;
}

struct sockaddr_in addressOf(const std::string& ip, uint16_t port) {
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return sa;
}

// A connected pair of descriptors: first on A (connecting), second on B
// (accepted).
std::pair<int, int> connectAtoB(PortPair& pair, uint16_t port) {
    const int listener = kvnc_listen(pair.nwidB(), port, 4);
    if (listener < 0) return {-1, -1};
    const struct sockaddr_in to = addressOf(pair.ipB(), port);
    auto accepted = std::async(std::launch::async, [listener] { return kvnc_accept(listener, 10000); });
    const int a = kvnc_connect(pair.nwidA(), &to, 10000);
    const int b = accepted.get();
    kvnc_close(listener);
    return {a, b};
}

TEST(NetconStreamTest, StreamsBothWaysAtOnceArriveWhole) {
    PortPair pair;
    const std::pair<int, int> ends = connectAtoB(pair, 7001);
    const int a = ends.first, b = ends.second;
    ASSERT_GE(a, 0) << std::strerror(errno);
    ASSERT_GE(b, 0) << std::strerror(errno);
    // Each side reads exactly what the other sends, so neither closes before
    // both directions are complete.
    constexpr size_t total = 6 << 20;
    auto ab = std::async(std::launch::async, [&] { return writeStream(a, 11, total, 100000, false); });
    auto ba = std::async(std::launch::async, [&] { return writeStream(b, 22, total, 4096, false); });
    auto atB = std::async(std::launch::async, [&] { return readStream(b, 65536, 0, total); });
    auto atA = std::async(std::launch::async, [&] { return readStream(a, 1000, 0, total); });
    EXPECT_TRUE(ab.get());
    EXPECT_TRUE(ba.get());
    const Received rb = atB.get(), ra = atA.get();
    EXPECT_EQ(rb.bytes, total);
    EXPECT_EQ(ra.bytes, total);
    EXPECT_EQ(rb.digest, expectedDigest(11, total));
    EXPECT_EQ(ra.digest, expectedDigest(22, total));
    // Full segments both ways, yet each packet fits one datagram of the
    // network, though the ports' MTU is larger.
    EXPECT_GT(pair.largestFrameAtoB(), FRAME_PAYLOAD_IN_ONE_DATAGRAM - 100);
    EXPECT_LE(pair.largestFrameAtoB(), FRAME_PAYLOAD_IN_ONE_DATAGRAM);
    EXPECT_LE(pair.largestFrameBtoA(), FRAME_PAYLOAD_IN_ONE_DATAGRAM);
    kvnc_close(a);
    kvnc_close(b);
}

TEST(NetconStreamTest, AnswerWrittenJustBeforeCloseArrivesWholeWhateverTheWriteSizes) {
    // A request, read to its end; then an answer written and the socket
    // closed at once, while most of the answer is still queued in the stack.
    // A close must send that queue and then FIN, never a reset that drops
    // it, and no write size may lose or reorder a byte.
    struct Case {
        const char* label;
        size_t total;
        size_t chunk;
    };
    const Case cases[] = {
        {"one-byte writes", 20000, 1},
        {"small odd writes", 300000, 333},
        {"a segment at a time", 1 << 20, 1366},
        {"window-sized writes", 2 << 20, 65536},
        {"one write of the whole stream", 3 << 20, 3 << 20},
    };
    PortPair pair;
    uint16_t port = 7100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const std::pair<int, int> ends = connectAtoB(pair, port++);
        const int a = ends.first, b = ends.second;
        ASSERT_GE(a, 0) << std::strerror(errno);
        ASSERT_GE(b, 0) << std::strerror(errno);
        auto request = std::async(std::launch::async, [&] {
            const bool ok = writeStream(a, 41, k.total, k.chunk, false);
            return ok && ::shutdown(a, SHUT_WR) == 0;
        });
        const Received atB = readStream(b, 65536, 0, k.total);
        EXPECT_TRUE(request.get());
        EXPECT_EQ(atB.bytes, k.total);
        EXPECT_EQ(atB.digest, expectedDigest(41, k.total));
        auto answer = std::async(std::launch::async, [&] { return writeStream(b, 42, k.total, k.chunk); });
        const Received atA = readStream(a, 65536, 0);
        EXPECT_TRUE(answer.get());
        EXPECT_EQ(atA.bytes, k.total);
        EXPECT_EQ(atA.digest, expectedDigest(42, k.total));
    }
}

TEST(NetconStreamTest, RestartedServerListensAgainWhileItsLastConnectionWaitsOutTimeWait) {
    PortPair pair;
    const std::pair<int, int> ends = connectAtoB(pair, 7005);
    ASSERT_GE(ends.first, 0) << std::strerror(errno);
    ASSERT_GE(ends.second, 0) << std::strerror(errno);
    // The server's end closes first, so its side of the connection is left
    // in TIME_WAIT once the client has closed too.
    kvnc_close(ends.second);
    char byte;
    EXPECT_EQ(::recv(ends.first, &byte, 1, 0), 0);
    kvnc_close(ends.first);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pair.b().connectionCount() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int again = kvnc_listen(pair.nwidB(), 7005, 4);
    EXPECT_GE(again, 0) << std::strerror(errno);
    // A live listener still holds the port.
    errno = 0;
    EXPECT_LT(kvnc_listen(pair.nwidB(), 7005, 4), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    kvnc_close(again);
}

// The stack's timers run at the intervals it was built for: its slow timer
// (retransmission, SYN retries, TIME_WAIT) used to run 50 times fast, so a
// connect across a slow path gave up after about two seconds and a SYN went
// out every few tens of milliseconds. With the answers lost, a connect
// sends its SYN and one retry in the first 3.5 s and is still trying.
TEST(NetconStreamTest, ConnectWhoseAnswersAreLostRetriesAtTheStacksOwnPace) {
    PortPair pair;
    {
        // A first connection resolves B's address, so SYNs go out at once.
        const std::pair<int, int> ends = connectAtoB(pair, 7006);
        ASSERT_GE(ends.first, 0);
        ::close(ends.first);
        ::close(ends.second);
    }
    const int listener = kvnc_listen(pair.nwidB(), 7007, 4);
    ASSERT_GE(listener, 0);
    pair.cutBtoA();
    const unsigned long synsBefore = pair.synsAtoB();
    const struct sockaddr_in to = addressOf(pair.ipB(), 7007);
    EXPECT_LT(kvnc_connect(pair.nwidA(), &to, 3500), 0);
    const unsigned long syns = pair.synsAtoB() - synsBefore;
    EXPECT_GE(syns, 1u);
    EXPECT_LE(syns, 2u);
    kvnc_close(listener);
}

TEST(NetconStreamTest, SlowReaderGetsEveryByteFromAFastWriter) {
    PortPair pair;
    const std::pair<int, int> ends = connectAtoB(pair, 7002);
    const int a = ends.first, b = ends.second;
    ASSERT_GE(a, 0) << std::strerror(errno);
    ASSERT_GE(b, 0) << std::strerror(errno);
    // The writer hands over far more than the stack's window and the
    // socketpairs hold, in large writes; the reader takes small bites.
    constexpr size_t total = 3 << 20;
    auto writer = std::async(std::launch::async, [&] { return writeStream(a, 33, total, 1 << 20); });
    const Received r = readStream(b, 8192, 1500);
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(r.bytes, total);
    EXPECT_EQ(r.digest, expectedDigest(33, total));
    // Data the reader's stack took must never be dropped for the sender to
    // send again (that resent a sixth of the stream, over 500 KB, once). A
    // timer fired early on a loaded machine may resend a window or two.
    EXPECT_LT(pair.resentBytesAtoB(), 4u * 65536u);
    // What the reader's side holds for it stays within the window it
    // offers (and a segment): bytes passed on are let go at once.
    EXPECT_LE(pair.b().heldBytesHighWater(), NETCON_STREAM_WINDOW_MAX + 2048u);
}

TEST(NetconStreamTest, ClosingOneEndEndsTheOthersStreamAndFreesBothConnections) {
    PortPair pair;
    const std::pair<int, int> ends = connectAtoB(pair, 7003);
    const int a = ends.first, b = ends.second;
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(::write(b, "hi", 2), 2);
    char got[2];
    ASSERT_EQ(::read(a, got, 2), 2);
    ::close(b);  // the application's close alone, no RPC
    struct pollfd p = {a, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::read(a, got, 2), 0);
    kvnc_close(a);
    kvnc_close(b);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((pair.a().connectionCount() || pair.b().connectionCount()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pair.a().connectionCount(), 0u);
    EXPECT_EQ(pair.b().connectionCount(), 0u);
}

TEST(NetconStreamTest, HalfClosedStreamKeepsFlowingTheOtherWay) {
    PortPair pair;
    const std::pair<int, int> ends = connectAtoB(pair, 7004);
    const int a = ends.first, b = ends.second;
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // A asks and ends its side, as `nc -N` does; B answers after the end.
    ASSERT_EQ(::write(a, "ping", 4), 4);
    ASSERT_EQ(::shutdown(a, SHUT_WR), 0);
    const Received asked = readStream(b, 64, 0, 5);
    EXPECT_EQ(asked.bytes, 4u);
    struct pollfd p = {b, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char end;
    EXPECT_EQ(::read(b, &end, 1), 0);
    ASSERT_EQ(::write(b, "pong", 4), 4);
    kvnc_close(b);
    char got[8] = {0};
    size_t n = 0;
    for (int i = 0; i < 50 && n < sizeof(got); ++i) {
        struct pollfd q = {a, POLLIN, 0};
        if (::poll(&q, 1, 200) != 1) continue;
        const ssize_t r = ::read(a, got + n, sizeof(got) - n);
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    EXPECT_EQ(std::string(got, n), "pong");
    kvnc_close(a);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((pair.a().connectionCount() || pair.b().connectionCount()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pair.a().connectionCount(), 0u);
    EXPECT_EQ(pair.b().connectionCount(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace kv
