#ifndef KV_CORE_ADDRESS_HPP
#define KV_CORE_ADDRESS_HPP

#include <cstdint>
#include <string>

#include "core/Buffer.hpp"

namespace kv {

// A 40-bit node address in the low bits of a 64-bit integer: 5 bytes on the
// wire (most significant first), 10 lowercase hex digits in text. Value 0
// means "no node". A plain value; concurrent reads are safe.
class Address {
public:
    static constexpr unsigned LENGTH = 5;
    static constexpr unsigned STRING_LENGTH = 10;
    static constexpr uint64_t MASK = 0xffffffffffULL;

    constexpr Address() noexcept : a_(0) {}
    // Bits above the low 40 are dropped.
    constexpr explicit Address(uint64_t a) noexcept : a_(a & MASK) {}
    // From the 5-byte form.
    static Address fromBytes(const void* bytes5) noexcept;
    // From the 5-byte form at `startAt`; throws std::out_of_range (Buffer)
    // if fewer than 5 bytes remain.
    template <unsigned C>
    static Address fromBuffer(const Buffer<C>& b, unsigned startAt) {
        return fromBytes(b.field(startAt, LENGTH));
    }
    // Hex digits decoded into at most 5 bytes (non-hex characters skipped);
    // fewer than 5 bytes give address 0.
    static Address fromString(const char* text) noexcept;
    static Address fromString(const std::string& text) noexcept;

    void copyTo(void* bytes5) const noexcept;
    // Appends the 5-byte form; throws std::out_of_range (Buffer) when full.
    template <unsigned C>
    void appendTo(Buffer<C>& b) const {
        copyTo(b.appendField(LENGTH));
    }

    // "%.10llx"
    std::string toString() const;

    constexpr uint64_t toInt() const noexcept { return a_; }
    // 0 and the whole 0xff.. range may never belong to an identity.
    constexpr bool isReserved() const noexcept { return a_ == 0 || (a_ >> 32) == 0xff; }
    constexpr explicit operator bool() const noexcept { return a_ != 0; }

    constexpr bool operator==(const Address& o) const noexcept { return a_ == o.a_; }
    constexpr bool operator!=(const Address& o) const noexcept { return a_ != o.a_; }
    constexpr bool operator<(const Address& o) const noexcept { return a_ < o.a_; }
    constexpr bool operator>(const Address& o) const noexcept { return a_ > o.a_; }
    constexpr bool operator<=(const Address& o) const noexcept { return a_ <= o.a_; }
    constexpr bool operator>=(const Address& o) const noexcept { return a_ >= o.a_; }

private:
    uint64_t a_;
};

}  // namespace kv

#endif
