#include "netcon/intercept/OwnDescriptors.hpp"

#include <atomic>
#include <cstdint>

#include "netcon/intercept/VirtualSocket.hpp"

namespace kvi {

namespace {

constexpr int OWN_WORDS = SocketTable::FD_LIMIT / 64;

// One bit per descriptor; relaxed: each bit is the library's own fact about
// a descriptor it opened or is about to close, read by calls on the same
// descriptor number.
std::atomic<uint64_t> ownBits[OWN_WORDS];
std::atomic<int> highestOwn{-1};  // highest descriptor ever marked

bool inRange(int fd) { return fd >= 0 && fd < SocketTable::FD_LIMIT; }

}  // namespace

void markOwn(int fd) {
    if (!inRange(fd)) return;
    ownBits[fd / 64].fetch_or(uint64_t(1) << (fd % 64), std::memory_order_relaxed);
    int top = highestOwn.load(std::memory_order_relaxed);
    while (fd > top && !highestOwn.compare_exchange_weak(top, fd, std::memory_order_relaxed)) {
    }
}

void unmarkOwn(int fd) {
    if (inRange(fd)) ownBits[fd / 64].fetch_and(~(uint64_t(1) << (fd % 64)), std::memory_order_relaxed);
}

bool isOwn(int fd) {
    return inRange(fd) && (ownBits[fd / 64].load(std::memory_order_relaxed) >> (fd % 64)) & 1;
}

int closeRangeSparing(int (*closeRange)(unsigned, unsigned, int), unsigned first, unsigned last, int flags) {
    const int top = highestOwn.load(std::memory_order_relaxed);
    if (first > last) return closeRange(first, last, flags);  // the kernel's EINVAL
    unsigned from = first;
    if (top >= 0 && first <= static_cast<unsigned>(top)) {
        const unsigned end = last < static_cast<unsigned>(top) ? last : static_cast<unsigned>(top);
        for (unsigned fd = first; fd <= end; ++fd) {
            if (!isOwn(static_cast<int>(fd))) continue;
            if (fd > from && closeRange(from, fd - 1, flags) < 0) return -1;
            from = fd + 1;
        }
    }
    if (from > last) return 0;  // the range ended on one of ours
    return closeRange(from, last, flags);
}

}  // namespace kvi
