// One fact per descriptor number, one atomic bit each, for paths that may
// take no lock and allocate nothing (signal handlers, forked children).
// Relaxed: each bit is a fact about one descriptor, read by calls on that
// same number.
#ifndef KV_NETCON_INTERCEPT_DESCRIPTORBITS_HPP
#define KV_NETCON_INTERCEPT_DESCRIPTORBITS_HPP

#include <atomic>
#include <cstdint>

#include "netcon/intercept/VirtualSocket.hpp"

namespace kvi {

class DescriptorBits {
public:
    void mark(int fd) {
        if (!inRange(fd)) return;
        bits_[fd / 64].fetch_or(uint64_t(1) << (fd % 64), std::memory_order_relaxed);
        int top = highest_.load(std::memory_order_relaxed);
        while (fd > top && !highest_.compare_exchange_weak(top, fd, std::memory_order_relaxed)) {
        }
    }
    void unmark(int fd) {
        if (inRange(fd)) bits_[fd / 64].fetch_and(~(uint64_t(1) << (fd % 64)), std::memory_order_relaxed);
    }
    bool test(int fd) const {
        return inRange(fd) && (bits_[fd / 64].load(std::memory_order_relaxed) >> (fd % 64)) & 1;
    }
    // The highest descriptor ever marked, -1 for none.
    int highest() const { return highest_.load(std::memory_order_relaxed); }

private:
    static constexpr int WORDS = SocketTable::FD_LIMIT / 64;
    static bool inRange(int fd) { return fd >= 0 && fd < SocketTable::FD_LIMIT; }
    std::atomic<uint64_t> bits_[WORDS] = {};
    std::atomic<int> highest_{-1};
};

}  // namespace kvi

#endif
