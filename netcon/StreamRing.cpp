#include "netcon/StreamRing.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

namespace kv {

ssize_t StreamRing::readFrom(int fd) {
    if (full()) return 0;
    const size_t tail = (head_ + size_) % capacity_;
    struct iovec iov[2];
    int pieces = 0;
    if (tail >= head_ && size_ < capacity_) {
        // Free space after the data, then before it.
        iov[pieces++] = {data_.get() + tail, capacity_ - tail};
        if (head_ > 0) iov[pieces++] = {data_.get(), head_};
    } else {
        iov[pieces++] = {data_.get() + tail, head_ - tail};
    }
    const ssize_t n = ::readv(fd, iov, pieces);
    if (n > 0) size_ += static_cast<size_t>(n);
    return n;
}

size_t StreamRing::append(const void* p, size_t n) {
    n = std::min(n, room());
    if (n == 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(p);
    const size_t tail = (head_ + size_) % capacity_;
    const size_t first = std::min(n, capacity_ - tail);
    std::memcpy(data_.get() + tail, bytes, first);
    if (n > first) std::memcpy(data_.get(), bytes + first, n - first);
    size_ += n;
    return n;
}

void StreamRing::consume(size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
    if (size_ == 0) head_ = 0;  // the next read fills one piece
}

}  // namespace kv
