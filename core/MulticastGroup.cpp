/*
 * Maps an IP address to the multicast group used to resolve it, and renders groups as text.
 */
#include "core/MulticastGroup.hpp"

#include <cstdio>

#include "core/InetAddress.hpp"

namespace kv {

MulticastGroup MulticastGroup::forAddressResolution(const InetAddress& ip) noexcept {
    // Null for a nil address, so b is read only inside the family branches.
    const uint8_t* b = ip.ipBytes();
    if (ip.isV4()) {
        const uint32_t adi = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        return MulticastGroup(MacAddress(0xffffffffffffULL), adi);
    }
    if (ip.isV6()) {
        // An address ending in 12:3456 gives 33:33:ff:12:34:56.
        const uint64_t mac = 0x3333ff000000ULL | (uint64_t(b[13]) << 16) | (uint64_t(b[14]) << 8) | b[15];
        return MulticastGroup(MacAddress(mac), 0);
    }
    return MulticastGroup();
}

std::string MulticastGroup::toString() const {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "/%.8lx", (unsigned long)adi_);
    return mac_.toString() + buf;
}

}  // namespace kv
