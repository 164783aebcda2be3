/*
 * Reads the source address straight out of a raw Ethernet frame and compares it with loopback
 * ranges and the port's own addresses, and applies a similar test to a bare destination address. A
 * frame that is too short or of another type gives false.
 */
#include "netcon/InboundFrameFilter.hpp"

#include <cstring>

namespace kv {

namespace {

constexpr size_t FILTER_ETHERNET_HEADER = 14;
// The source fills bytes 12 to 15 of the IPv4 header, so 14 + 16 = 30 bytes must be present.
constexpr size_t FILTER_IPV4_SOURCE_END = FILTER_ETHERNET_HEADER + 16;
constexpr unsigned FILTER_ETHERTYPE_IPV4 = 0x0800;
constexpr unsigned FILTER_ETHERTYPE_IPV6 = 0x86dd;
constexpr size_t FILTER_IPV6_SOURCE_END = FILTER_ETHERNET_HEADER + 24;

}  // namespace

bool isThisHost(uint32_t address, uint32_t ownAddress) noexcept {
    return (ownAddress != 0 && address == ownAddress) || (address >> 24) == 127 || address == 0;
}

bool frameMustNotReachStack(const uint8_t* frame, size_t length, uint32_t ownAddress) noexcept {
    if (length < FILTER_ETHERNET_HEADER) return false;
    const unsigned etherType = (unsigned(frame[12]) << 8) | frame[13];
    if (etherType != FILTER_ETHERTYPE_IPV4) return false;
    // Too short to carry a source: the stack drops it on its own.
    if (length < FILTER_IPV4_SOURCE_END) return false;
    const uint8_t* s = frame + FILTER_ETHERNET_HEADER + 12;
    const uint32_t source = (uint32_t(s[0]) << 24) | (uint32_t(s[1]) << 16) | (uint32_t(s[2]) << 8) | s[3];
    return (ownAddress != 0 && source == ownAddress) || (source >> 24) == 127 || (source >> 24) == 0;
}

bool frameFromThisHost6(const uint8_t* frame, size_t length, const std::vector<uint8_t>& own6) noexcept {
    if (length < FILTER_IPV6_SOURCE_END) return false;
    if (((unsigned(frame[12]) << 8) | frame[13]) != FILTER_ETHERTYPE_IPV6) return false;
    const uint8_t* s = frame + FILTER_ETHERNET_HEADER + 8;
    static const uint8_t zero[15] = {};
    if (std::memcmp(s, zero, 15) == 0 && (s[15] == 0 || s[15] == 1)) return true;
    // An incomplete last entry is ignored: with 40 bytes, entries at 0 and 16 are compared and 32
    // is not.
    for (size_t at = 0; at + 16 <= own6.size(); at += 16)
        if (std::memcmp(s, own6.data() + at, 16) == 0) return true;
    return false;
}

}  // namespace kv
