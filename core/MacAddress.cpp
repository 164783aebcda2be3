#include "core/MacAddress.hpp"

#include <cstdio>

namespace kv {

namespace {

// Bytes 1..5 of a virtual MAC are the node address XORed with network ID
// bytes N6, N5, N4, N3, N2 (N0 most significant), in that order.
uint64_t networkMask(uint64_t networkId) noexcept {
    uint64_t m = 0;
    for (unsigned k = 0; k < 5; ++k) {
        const uint64_t nByte = (networkId >> (8 * (k + 1))) & 0xff;  // N6 for k = 0
        m |= nByte << (8 * (4 - k));
    }
    return m;
}

}  // namespace

MacAddress MacAddress::fromBytes(const void* six) noexcept {
    const auto* b = static_cast<const uint8_t*>(six);
    uint64_t m = 0;
    for (unsigned i = 0; i < 6; ++i) m = (m << 8) | b[i];
    return MacAddress(m);
}

void MacAddress::copyTo(void* six) const noexcept {
    auto* b = static_cast<uint8_t*>(six);
    for (unsigned i = 0; i < 6; ++i) b[i] = octet(i);
}

uint8_t MacAddress::firstOctetForNetwork(uint64_t networkId) noexcept {
    // 0x52 is avoided: some hypervisors hand out MACs beginning with it.
    const uint8_t first = uint8_t((networkId & 0xfc) | 0x02);
    return first == 0x52 ? 0x32 : first;
}

MacAddress MacAddress::forNode(uint64_t address, uint64_t networkId) noexcept {
    const uint64_t low = (address & 0xffffffffffULL) ^ networkMask(networkId);
    return MacAddress((uint64_t(firstOctetForNetwork(networkId)) << 40) | low);
}

uint64_t MacAddress::nodeOf(uint64_t networkId) const noexcept {
    return (mac_ & 0xffffffffffULL) ^ networkMask(networkId);
}

std::string MacAddress::toString() const {
    char buf[18];
    std::snprintf(buf, sizeof(buf), "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", octet(0), octet(1), octet(2), octet(3),
                  octet(4), octet(5));
    return std::string(buf);
}

}  // namespace kv
