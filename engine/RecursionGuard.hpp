#ifndef KV_ENGINE_RECURSIONGUARD_HPP
#define KV_ENGINE_RECURSIONGUARD_HPP

#include <atomic>
#include <cstdint>
#include <cstring>

namespace kv {

// Ring of the last 32 bytes of the sixteen most recently sent packets. A
// frame from a virtual port that ends with one of them is this node's own
// packet coming back through a virtual network, and is dropped.
//
// Written by every send path and read by the local-frame path, from any
// thread, without a lock. The words are relaxed atomics: a torn or stale
// slot only means one looping frame slips through or one frame is dropped,
// which the loop itself corrects on its next turn, so no ordering is needed;
// the atomics only keep the accesses free of data races.
class RecursionGuard {
public:
    static constexpr unsigned SLOTS = 16;
    static constexpr unsigned TAIL = 32;

    RecursionGuard() noexcept {
        for (auto& slot : slots_)
            for (auto& w : slot) w.store(0, std::memory_order_relaxed);
    }

    // Records the last 32 bytes of an armored packet; shorter ones are not
    // recorded.
    void record(const void* packetData, unsigned len) noexcept {
        if (len < TAIL) return;
        const uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
        const uint8_t* tail = static_cast<const uint8_t*>(packetData) + (len - TAIL);
        auto& slot = slots_[n % SLOTS];
        for (unsigned i = 0; i < TAIL / 8; ++i) {
            uint64_t w;
            std::memcpy(&w, tail + i * 8, 8);
            slot[i].store(w, std::memory_order_relaxed);
        }
    }

    // True when a frame of at least 32 bytes ends with a recorded tail.
    bool seen(const void* frame, unsigned len) const noexcept {
        if (len < TAIL) return false;
        uint64_t t[TAIL / 8];
        std::memcpy(t, static_cast<const uint8_t*>(frame) + (len - TAIL), TAIL);
        // Slots never written would match frames ending in 32 zero bytes
        // (padding), which are not ours.
        const uint64_t n = counter_.load(std::memory_order_relaxed);
        for (unsigned s = 0; s < SLOTS; ++s) {
            if (n < SLOTS && (s == 0 || s > n)) continue;
            const auto& slot = slots_[s];
            bool same = true;
            for (unsigned i = 0; i < TAIL / 8 && same; ++i)
                same = slot[i].load(std::memory_order_relaxed) == t[i];
            if (same) return true;
        }
        return false;
    }

private:
    std::atomic<uint64_t> slots_[SLOTS][TAIL / 8];
    std::atomic<uint64_t> counter_{0};
};

}  // namespace kv

#endif
