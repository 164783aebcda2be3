#ifndef KV_NETCON_STREAMRING_HPP
#define KV_NETCON_STREAMRING_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kv {

// Bytes read from an application and not yet passed on, in a ring of a
// fixed capacity: what is taken from the front leaves without the rest
// being moved (a partial take used to move up to the whole buffer).
// One thread only.
class StreamRing {
public:
    explicit StreamRing(size_t capacity) : data_(new uint8_t[capacity]), capacity_(capacity) {}

    size_t size() const { return size_; }
    size_t room() const { return capacity_ - size_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == capacity_; }

    // One read (readv) of a non-blocking descriptor into all the room
    // there is: its result, as read's (0 when full, without reading).
    ssize_t readFrom(int fd);
    // Appends n bytes; at most room() are taken. Returns how many.
    size_t append(const void* p, size_t n);

    // The first bytes in one piece: the front up to the end of the ring
    // or of the data, whichever is first.
    const uint8_t* front() const { return data_.get() + head_; }
    size_t frontLength() const { return size_ < capacity_ - head_ ? size_ : capacity_ - head_; }
    void consume(size_t n);

private:
    std::unique_ptr<uint8_t[]> data_;
    const size_t capacity_;
    size_t head_ = 0;  // where the oldest byte is
    size_t size_ = 0;
};

}  // namespace kv

#endif
