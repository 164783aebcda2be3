#ifndef KV_CORE_TRAFFICCOUNTERS_HPP
#define KV_CORE_TRAFFICCOUNTERS_HPP

#include <atomic>
#include <cstdint>

namespace kv {

// Adds n to a counter read only for reports. Relaxed: a counter orders
// nothing, and a reader that is a packet behind is still right. Built with
// KV_NO_COUNTERS it does nothing, so their cost can be measured.
inline void countUp(std::atomic<uint64_t>& counter, uint64_t n = 1) noexcept {
#ifndef KV_NO_COUNTERS
    counter.fetch_add(n, std::memory_order_relaxed);
#else
    (void)counter;
    (void)n;
#endif
}

inline uint64_t counterValue(const std::atomic<uint64_t>& counter) noexcept {
    return counter.load(std::memory_order_relaxed);
}

// Packets and bytes each way, for one peer or one network; bumped from
// any thread that moves a packet, without a lock.
struct TrafficCounters {
    std::atomic<uint64_t> packetsIn{0};
    std::atomic<uint64_t> bytesIn{0};
    std::atomic<uint64_t> packetsOut{0};
    std::atomic<uint64_t> bytesOut{0};

    void noteIn(uint64_t bytes) noexcept {
        countUp(packetsIn);
        countUp(bytesIn, bytes);
    }
    void noteOut(uint64_t bytes) noexcept {
        countUp(packetsOut);
        countUp(bytesOut, bytes);
    }
};

}  // namespace kv

#endif
