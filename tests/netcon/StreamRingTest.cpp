/*
 * Puts a StreamRing through 20,000 random steps beside a std::deque that gets the same bytes. A
 * step reads from a non-blocking socket pair, appends from memory, or compares and consumes part
 * of the front piece, and after it size, full and empty must agree with the deque. The bytes come
 * from one running counter, wound back by whatever the ring did not take, so the accepted stream
 * has no gaps.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

#include "netcon/StreamRing.hpp"

namespace kv {
namespace {

// Every byte that goes in comes out once, in order, whatever the mix of
// reads from a socket, appends and partial takes, against a plain deque.
TEST(StreamRingTest, BytesLeaveInOrderAcrossEveryWrapOfTheRing) {
    const char* env = std::getenv("KV_TEST_SEED");
    const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 20270104u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Without O_NONBLOCK a read with nothing waiting would hang the test instead of giving EAGAIN.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    constexpr size_t capacity = 1000;  // small, so the ring wraps often
    StreamRing ring(capacity);
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        const unsigned what = random() % 3;
        if (what == 0) {
            // Some bytes waiting in the socket (or none), read once.
            std::vector<uint8_t> sent(random() % 700);
            for (uint8_t& b : sent) b = next++;
            if (!sent.empty()) {
                ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), ssize_t(sent.size()));
            }
            // Taken before the read, which uses the room up. With room for 300 and 500 sent, n
            // must be 300.
            const size_t room = ring.room();
            const ssize_t n = ring.readFrom(fds[0]);
            if (room == 0) {
                ASSERT_EQ(n, 0);
            } else if (sent.empty()) {
                ASSERT_EQ(n, -1);
                ASSERT_EQ(errno, EAGAIN);
            } else {
                ASSERT_EQ(size_t(n), std::min(room, sent.size()));
            }
            if (n > 0) model.insert(model.end(), sent.begin(), sent.begin() + n);
            // What did not fit stays in the socket and is read later.
            std::vector<uint8_t> rest(sent.size() - std::max<ssize_t>(n, 0));
            // Emptying the socket keeps steps independent: the EAGAIN case and the expected count
            // both assume that only this step's bytes are waiting.
            if (!rest.empty()) {
                ASSERT_EQ(::read(fds[0], rest.data(), rest.size()), ssize_t(rest.size()));
            }
            // The drained values are sent again later. The cast wraps modulo 256: 10 less 20 gives
            // 246.
            next = static_cast<uint8_t>(next - rest.size());
        } else if (what == 1) {
            std::vector<uint8_t> bytes(random() % 400);
            for (uint8_t& b : bytes) b = next++;
            const size_t taken = ring.append(bytes.data(), bytes.size());
            ASSERT_EQ(taken, std::min(bytes.size(), capacity - model.size()));
            model.insert(model.end(), bytes.begin(), bytes.begin() + taken);
            next = static_cast<uint8_t>(next - (bytes.size() - taken));
        } else if (!model.empty()) {
            // The front piece may be shorter than the content, as when the held bytes run past the
            // ring's end, so n is drawn from the piece and not from size().
            const size_t piece = ring.frontLength();
            ASSERT_GT(piece, 0u);
            ASSERT_LE(piece, model.size());
            const size_t n = 1 + random() % piece;
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(ring.front()[i], model[i]) << "step " << step;
            ring.consume(n);
            model.erase(model.begin(), model.begin() + n);
        }
        ASSERT_EQ(ring.size(), model.size());
        ASSERT_EQ(ring.full(), model.size() == capacity);
        ASSERT_EQ(ring.empty(), model.empty());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace kv
