/*
 * Holds a byte array of fixed capacity together with the count of bytes in use, and builds or
 * parses binary messages in it. Writers claim space at the end through appendField, which checks
 * the capacity and moves the size; readers and in-place writers check against the size instead, so
 * bytes past it are out of reach for them. Integers pass through one pair of load and store
 * helpers, which handle byte order and unaligned positions.
 */
#ifndef KV_CORE_BUFFER_HPP
#define KV_CORE_BUFFER_HPP

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace kv {

// Fixed-capacity byte container in which every byte-level form is built and
// parsed. Never allocates. Integers are big-endian. Every access is bounds
// checked in exact (64-bit) arithmetic, so position + width cannot wrap; a
// violation throws std::out_of_range with a fixed message and leaves the
// buffer unchanged. Not thread-safe: a Buffer is a plain value.
template <unsigned CAP>
class Buffer {
public:
    Buffer() noexcept : size_(0) {}
    // size_ needs no initialiser here: copyFrom either sets it or throws, and then no Buffer comes
    // into being.
    Buffer(const void* bytes, unsigned length) { copyFrom(bytes, length); }

    // Copies only the bytes in use; the rest of data_ stays indeterminate in the copy.
    Buffer(const Buffer& other) noexcept : size_(other.size_) { std::memcpy(data_, other.data_, size_); }
    Buffer& operator=(const Buffer& other) noexcept {
        if (this != &other) {
            size_ = other.size_;
            std::memcpy(data_, other.data_, size_);
        }
        return *this;
    }

    void copyFrom(const void* bytes, unsigned length) {
        if (length > CAP) throw std::out_of_range("Buffer: set from C array larger than capacity");
        // memmove: the source may be a view into this very buffer.
        if (length) std::memmove(data_, bytes, length);
        size_ = length;
    }

    // Growing this way exposes whatever data_ already held, so the caller must fill the new bytes
    // before they are read.
    void setSize(unsigned n) {
        if (n > CAP) throw std::out_of_range("Buffer: setSize to larger than capacity");
        size_ = n;
    }
    void addSize(unsigned n) {
        if (uint64_t(size_) + n > CAP) throw std::out_of_range("Buffer: setSize to larger than capacity");
        size_ += n;
    }
    void clear() noexcept { size_ = 0; }

    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    void append(T value) {
        static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                      "append takes 8-, 16-, 32- or 64-bit integers");
        uint8_t* p = appendField(sizeof(T));
        // Negative values are sign-extended, then cut back to their own width: an int16_t of -2 is
        // stored as ff fe.
        storeBigEndian<sizeof(T)>(p, uint64_t(value));
    }
    void append(const void* bytes, unsigned length) {
        uint8_t* p = appendField(length);
        if (length) std::memcpy(p, bytes, length);
    }
    template <unsigned C2>
    void append(const Buffer<C2>& other) { append(other.data(), other.size()); }

    // The size grows before the caller writes, so the n bytes returned must be filled at once.
    // With CAP 100 and size_ 98, n = 4294967295 would wrap to 97 in 32 bits; the 64-bit sum is
    // refused.
    uint8_t* appendField(unsigned n) {
        if (uint64_t(size_) + n > CAP) throw std::out_of_range("Buffer: append beyond capacity");
        uint8_t* p = data_ + size_;
        size_ += n;
        return p;
    }

    uint8_t& operator[](unsigned i) {
        if (i >= size_) throw std::out_of_range("Buffer: [] beyond end of data");
        return data_[i];
    }
    uint8_t operator[](unsigned i) const {
        if (i >= size_) throw std::out_of_range("Buffer: [] beyond end of data");
        return data_[i];
    }

    // at<uint16_t>(i), at<uint32_t>(i), at<uint64_t>(i): big-endian read.
    template <typename T>
    T at(unsigned i) const {
        static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "at reads 16, 32 or 64 bits");
        if (uint64_t(i) + sizeof(T) > size_) throw std::out_of_range("Buffer: at() beyond end of data");
        return T(loadBigEndian<sizeof(T)>(data_ + i));
    }

    // Overwrites bytes already in use and never extends the data. With size_ 6, a uint16_t fits at
    // index 4 (4 + 2 = 6) but throws at 5.
    template <typename T>
    void setAt(unsigned i, T value) {
        static_assert(sizeof(T) == 2 || sizeof(T) == 4, "setAt writes 16 or 32 bits");
        if (uint64_t(i) + sizeof(T) > size_) throw std::out_of_range("Buffer: setAt() beyond end of data");
        storeBigEndian<sizeof(T)>(data_ + i, uint64_t(value));
    }

    // The pointer aims into this buffer, so it lasts only as long as the object, and later writes
    // show through it. A zero-length field exactly at the end is allowed.
    const uint8_t* field(unsigned i, unsigned n) const {
        if (uint64_t(i) + n > size_) throw std::out_of_range("Buffer: field() beyond end of data");
        return data_ + i;
    }
    uint8_t* field(unsigned i, unsigned n) {
        if (uint64_t(i) + n > size_) throw std::out_of_range("Buffer: field() beyond end of data");
        return data_ + i;
    }

    unsigned size() const noexcept { return size_; }
    static constexpr unsigned capacity() noexcept { return CAP; }
    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }

    template <unsigned C2>
    bool operator==(const Buffer<C2>& other) const noexcept {
        // Sizes are compared first, so memcmp stays within both buffers; capacity plays no part in
        // equality.
        return size_ == other.size() && std::memcmp(data_, other.data(), size_) == 0;
    }
    template <unsigned C2>
    bool operator!=(const Buffer<C2>& other) const noexcept { return !(*this == other); }

private:
    // One unaligned move plus a byte swap per integer; the decoders read
    // every header field through these.
    template <unsigned W>
    using Word = std::conditional_t<W == 1, uint8_t,
                 std::conditional_t<W == 2, uint16_t, std::conditional_t<W == 4, uint32_t, uint64_t>>>;

    // Swapping bytes is its own inverse, so the same function serves both storing and loading.
    template <unsigned W>
    static Word<W> toBigEndian(Word<W> v) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return v;
#else
        if constexpr (W == 1) return v;
        else if constexpr (W == 2) return __builtin_bswap16(v);
        else if constexpr (W == 4) return __builtin_bswap32(v);
        else return __builtin_bswap64(v);
#endif
    }
    template <unsigned W>
    static void storeBigEndian(uint8_t* p, uint64_t v) noexcept {
        const Word<W> w = toBigEndian<W>(Word<W>(v));
        // memcpy lets p have any alignment, where a cast to a wider pointer would be undefined.
        std::memcpy(p, &w, W);
    }
    template <unsigned W>
    static uint64_t loadBigEndian(const uint8_t* p) noexcept {
        Word<W> w;
        std::memcpy(&w, p, W);
        return toBigEndian<W>(w);
    }

    uint32_t size_;
    uint8_t data_[CAP];
};

}  // namespace kv

#endif
