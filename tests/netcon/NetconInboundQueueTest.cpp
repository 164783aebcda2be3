// What frames from the network can make a port hold while its thread is
// busy: the queue between put() and the port's thread has a bound.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/netcon/PortPair.hpp"

// Present when a sanitizer's allocator replaces malloc; it then counts
// what is live, where mallinfo2 would see nothing.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace kv {
namespace test {
namespace {

size_t liveHeapBytes() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Holds the port's thread in its first frame handler call until released.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    static void handler(void* arg, uint64_t, uint64_t, uint64_t, unsigned, unsigned, const void*, unsigned) {
        Gate* g = static_cast<Gate*>(arg);
        g->entered.store(true);
        for (int i = 0; i < 20000 && !g->open.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST(NetconInboundQueueTest, FramesPutWhileThePortIsBusyHoldABoundedAmount) {
    Gate gate;
    NetconEthernetTap tap("", 0x02aabbccdd01ULL, 2800, uniqueNetworkId(), &Gate::handler, &gate);
    // The interface announces itself with a frame: the thread stops in it.
    ASSERT_TRUE(tap.assignAddress(InetAddress::fromString("10.0.0.5/24")));
    for (int i = 0; i < 5000 && !gate.entered.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gate.entered.load());

    // Far more frames than any bound a port may keep; all queued, if nothing
    // bounded them, would be 70 MB.
    constexpr unsigned FRAMES = 50000, LENGTH = 1400;
    const std::vector<uint8_t> payload(LENGTH, 0x5a);
    const size_t before = liveHeapBytes();
    for (unsigned i = 0; i < FRAMES; ++i)
        tap.put(0x02aabbccdd02ULL, 0x02aabbccdd01ULL, 0x88b5, payload.data(), LENGTH);
    const size_t held = liveHeapBytes() - before;
    gate.open.store(true);
    EXPECT_LT(held, size_t(FRAMES) * LENGTH / 4) << "the port kept " << held << " bytes of frames";
}

}  // namespace
}  // namespace test
}  // namespace kv
