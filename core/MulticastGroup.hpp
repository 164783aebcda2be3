#ifndef KV_CORE_MULTICASTGROUP_HPP
#define KV_CORE_MULTICASTGROUP_HPP

#include <cstdint>
#include <functional>
#include <string>

#include "core/MacAddress.hpp"

namespace kv {

class InetAddress;

// An Ethernet multicast MAC qualified by a 32-bit additional distinguishing
// information (ADI), so that e.g. ARP for each IPv4 address is its own group
// although all ARP goes to the broadcast MAC. A plain value.
class MulticastGroup {
public:
    // ff:ff:ff:ff:ff:ff / 0. Constant-initialised, so safe from any static
    // initialiser.
    static const MulticastGroup BROADCAST;

    constexpr MulticastGroup() noexcept : mac_(), adi_(0) {}
    constexpr MulticastGroup(const MacAddress& mac, uint32_t adi) noexcept : mac_(mac), adi_(adi) {}

    // IPv4: broadcast MAC, ADI = the address (first octet most significant).
    // IPv6: solicited-node MAC 33:33:ff + the last three address bytes, ADI 0.
    // Anything else: MAC 0, ADI 0.
    static MulticastGroup forAddressResolution(const InetAddress& ip) noexcept;

    constexpr const MacAddress& mac() const noexcept { return mac_; }
    constexpr uint32_t adi() const noexcept { return adi_; }

    // MAC text, "/", ADI as 8 lowercase hex digits.
    std::string toString() const;

    unsigned long hashCode() const noexcept { return mac_.hashCode() ^ ((unsigned long)adi_ * 0x9e3779b1UL); }

    constexpr bool operator==(const MulticastGroup& o) const noexcept { return mac_ == o.mac_ && adi_ == o.adi_; }
    constexpr bool operator!=(const MulticastGroup& o) const noexcept { return !(*this == o); }
    constexpr bool operator<(const MulticastGroup& o) const noexcept {
        return mac_ < o.mac_ || (mac_ == o.mac_ && adi_ < o.adi_);
    }
    constexpr bool operator>(const MulticastGroup& o) const noexcept { return o < *this; }
    constexpr bool operator<=(const MulticastGroup& o) const noexcept { return !(o < *this); }
    constexpr bool operator>=(const MulticastGroup& o) const noexcept { return !(*this < o); }

private:
    MacAddress mac_;
    uint32_t adi_;
};

inline constexpr MulticastGroup MulticastGroup::BROADCAST{MacAddress(0xffffffffffffULL), 0};

}  // namespace kv

namespace std {
template <>
struct hash<kv::MulticastGroup> {
    size_t operator()(const kv::MulticastGroup& g) const noexcept { return size_t(g.hashCode()); }
};
}  // namespace std

#endif
