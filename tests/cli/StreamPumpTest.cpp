// The byte pump between pairs of stream sockets: both directions at once
// arrive whole, end of stream is passed on one way while the other goes
// on, a reader that does not read holds its writer back instead of the pump
// buffering without end, and a failing end closes the other.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/EventLoop.hpp"
#include "cli/StreamPump.hpp"
#include "tests/cli/LoopThread.hpp"
#include "tests/cli/TestPattern.hpp"

namespace kv {
namespace {

using test::LoopThread;
using test::pattern;

// Two socketpairs: the test holds `left` and `right`, the pump the others.
struct Ends {
    int left, pumpLeft, right, pumpRight;
    Ends() {
        int a[2], b[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
        left = a[0];
        pumpLeft = a[1];
        right = b[0];
        pumpRight = b[1];
    }
    ~Ends() {
        closeQuietly(left);
        closeQuietly(right);
    }
};

// A pump on a loop thread; the loop stops before the pump goes.
struct PumpBed {
    LoopThread t;
    std::unique_ptr<StreamPump> pump;
    explicit PumpBed(size_t bufferBytes) : pump(new StreamPump(t.loop, bufferBytes)) {}
    ~PumpBed() {
        t.join();
        pump.reset();
    }
};

bool writeAll(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Reads to end of stream, at most 20 s.
std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) continue;
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

TEST(StreamPumpTest, BothDirectionsAtOnceArriveWholeAndEndOfStreamPassesOneWay) {
    Ends e;
    PumpBed bed(16 * 1024);  // far smaller than the streams
    LoopThread& t = bed.t;
    StreamPump& pump = *bed.pump;
    std::atomic<bool> ended{false};
    StreamEnd a, b;
    a.fd = e.pumpLeft;
    b.fd = e.pumpRight;
    pump.relay(a, b, "early:", [&] { ended = true; });
    t.start();

    const std::string toRight = pattern(6 << 20, 1), toLeft = pattern(5 << 20, 2);
    std::string gotRight, gotLeft;
    std::thread readRight([&] { gotRight = readAll(e.right); });
    std::thread readLeft([&] { gotLeft = readAll(e.left); });
    ASSERT_TRUE(writeAll(e.left, toRight));
    shutdown(e.left, SHUT_WR);
    readRight.join();  // end of stream reached the right side...
    EXPECT_FALSE(ended.load());  // ...while right to left still runs
    ASSERT_TRUE(writeAll(e.right, toLeft));
    shutdown(e.right, SHUT_WR);
    readLeft.join();
    EXPECT_TRUE(gotRight == "early:" + toRight) << "right got " << gotRight.size() << " bytes";
    EXPECT_TRUE(gotLeft == toLeft) << "left got " << gotLeft.size() << " bytes";
    for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended.load());
}

// How many bytes a writer gets into `fd` before it would block, within a
// second.
size_t fillUntilBlocked(int fd) {
    const std::string chunk(65536, 'x');
    size_t total = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until && total < (256u << 20)) {
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) total += size_t(n);
    }
    return total;
}

TEST(StreamPumpTest, AReaderThatDoesNotReadHoldsTheWriterBack) {
    Ends e;
    // What the two socketpairs may hold by themselves: each sender's buffer
    // counts what waits on both of its sides.
    int sndbuf = 0;
    socklen_t len = sizeof(sndbuf);
    ASSERT_EQ(getsockopt(e.left, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    const size_t socketsAlone = 4 * size_t(sndbuf);
    const size_t buffer = 256 * 1024;
    PumpBed bed(buffer);
    LoopThread& t = bed.t;
    StreamPump& pump = *bed.pump;
    StreamEnd a, b;
    a.fd = e.pumpLeft;
    b.fd = e.pumpRight;
    pump.relay(a, b, "", nullptr);
    t.start();
    const size_t taken = fillUntilBlocked(e.left);
    EXPECT_LE(taken, socketsAlone + buffer) << "the pump held more than its buffer";
    EXPECT_GE(taken, buffer) << "the pump did not fill its buffer";
    // Nothing was lost meanwhile: the reader gets it all once it reads.
    shutdown(e.left, SHUT_WR);
    EXPECT_EQ(readAll(e.right).size(), taken);
}

TEST(StreamPumpTest, AFailingEndClosesTheOther) {
    Ends e;
    PumpBed bed(65536);
    LoopThread& t = bed.t;
    StreamPump& pump = *bed.pump;
    std::atomic<bool> ended{false};
    StreamEnd a, b;
    a.fd = e.pumpLeft;
    b.fd = e.pumpRight;
    pump.relay(a, b, "", [&] { ended = true; });
    t.start();
    // The right side goes away with bytes still owed to it: writing there
    // fails, and the left side must learn it by its stream ending.
    close(e.right);
    e.right = -1;
    ASSERT_TRUE(writeAll(e.left, "bytes nobody reads"));
    EXPECT_EQ(readAll(e.left), "");
    for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(pump.streams(), 0u);
}

TEST(StreamPumpTest, ANetworkEndShutButNeverClosedEndsTheStreamAfterItsTime) {
    Ends e;
    PumpBed bed(65536);
    LoopThread& t = bed.t;
    StreamPump& pump = *bed.pump;
    std::atomic<bool> ended{false};
    StreamEnd a, b;
    a.fd = e.pumpLeft;
    b.fd = e.pumpRight;
    b.network = true;
    pump.relay(a, b, "", [&] { ended = true; });
    // The loop's clock runs ahead by the allowed time, so the shut network
    // end is overdue at once; without the shutdown nothing is.
    std::atomic<bool> shutSent{false};
    t.tick = [&] {
        if (shutSent) pump.expire(steadyMs() + StreamPump::PUMP_NETWORK_CLOSE_MS);
    };
    t.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ended.load());
    shutdown(e.left, SHUT_WR);  // passed on to the network end, which never closes
    shutSent = true;
    for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace kv
