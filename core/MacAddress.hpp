#ifndef KV_CORE_MACADDRESS_HPP
#define KV_CORE_MACADDRESS_HPP

#include <cstdint>
#include <functional>
#include <string>

#include "core/Buffer.hpp"

namespace kv {

// A 48-bit Ethernet address in the low bits of a 64-bit integer; byte 0 (the
// first on the wire) is the most significant. A plain value.
class MacAddress {
public:
    static constexpr uint64_t MAC_MASK = 0xffffffffffffULL;

    constexpr MacAddress() noexcept : mac_(0) {}
    // Bits above 48 are dropped.
    constexpr explicit MacAddress(uint64_t mac) noexcept : mac_(mac & MAC_MASK) {}

    // Reads exactly 6 bytes, byte 0 first.
    static MacAddress fromBytes(const void* six) noexcept;
    // Writes exactly 6 bytes, byte 0 first.
    void copyTo(void* six) const noexcept;
    // Appends the 6 bytes; throws std::out_of_range (appending nothing) if full.
    template <unsigned C>
    void appendTo(Buffer<C>& b) const { copyTo(b.appendField(6)); }

    // The virtual MAC of node `address` (40 bits) on network `networkId`.
    static MacAddress forNode(uint64_t address, uint64_t networkId) noexcept;
    // Locally administered unicast octet of a network's virtual MACs; never
    // 0x52, which is replaced by 0x32.
    static uint8_t firstOctetForNetwork(uint64_t networkId) noexcept;
    // True when byte 0 is that network's first octet.
    bool isForNetwork(uint64_t networkId) const noexcept { return octet(0) == firstOctetForNetwork(networkId); }
    // The node address encoded in bytes 1..5; meaningful when isForNetwork.
    uint64_t nodeOf(uint64_t networkId) const noexcept;

    constexpr uint64_t toInt() const noexcept { return mac_; }
    constexpr uint8_t octet(unsigned i) const noexcept { return uint8_t(mac_ >> (8 * (5 - i))); }
    constexpr bool isMulticast() const noexcept { return (mac_ & 0x010000000000ULL) != 0; }
    constexpr bool isBroadcast() const noexcept { return mac_ == MAC_MASK; }
    constexpr bool isNil() const noexcept { return mac_ == 0; }
    constexpr explicit operator bool() const noexcept { return mac_ != 0; }

    // "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x"
    std::string toString() const;

    unsigned long hashCode() const noexcept { return (unsigned long)((mac_ * 0x9e3779b97f4a7c15ULL) >> 16); }

    constexpr bool operator==(const MacAddress& o) const noexcept { return mac_ == o.mac_; }
    constexpr bool operator!=(const MacAddress& o) const noexcept { return mac_ != o.mac_; }
    constexpr bool operator<(const MacAddress& o) const noexcept { return mac_ < o.mac_; }
    constexpr bool operator>(const MacAddress& o) const noexcept { return mac_ > o.mac_; }
    constexpr bool operator<=(const MacAddress& o) const noexcept { return mac_ <= o.mac_; }
    constexpr bool operator>=(const MacAddress& o) const noexcept { return mac_ >= o.mac_; }

private:
    uint64_t mac_;
};

}  // namespace kv

namespace std {
template <>
struct hash<kv::MacAddress> {
    size_t operator()(const kv::MacAddress& m) const noexcept { return size_t(m.hashCode()); }
};
}  // namespace std

#endif
