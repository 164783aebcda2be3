// What the intercept library takes over, read once from the environment
// that the launcher (or the user) set:
//   KELVORIN_INTERCEPT_NETWORK  network id, hexadecimal (required; without
//                               it nothing is taken over)
//   KELVORIN_INTERCEPT_RANGES   the network's assigned addresses as
//                               "a.b.c.d/bits,fd00::1/88,...", either family
//   KELVORIN_INTERCEPT_ANY      "1": a bind to the wildcard address listens
//                               on the network instead of the host
//   KELVORIN_INTERCEPT_RPC_PATH the port's RPC path, when it is not the
//                               shared one in /tmp (honoured for the
//                               network above only)
//   KELVORIN_INTERCEPT_TRACE    "1": one line on standard error per socket
//                               taken over
#ifndef KV_NETCON_INTERCEPT_INTERCEPTCONFIG_HPP
#define KV_NETCON_INTERCEPT_INTERCEPTCONFIG_HPP

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvi {

// One assigned address and the subnet it opens, host byte order.
struct AddressRange {
    uint32_t own;
    uint32_t mask;
    bool contains(uint32_t address) const { return (address & mask) == (own & mask); }
};

// An assigned IPv6 address and the prefix it opens.
struct AddressRange6 {
    uint8_t own[16];
    int bits;
    bool contains(const uint8_t address[16]) const;
    bool isOwn(const uint8_t address[16]) const { return std::memcmp(own, address, 16) == 0; }
};

struct InterceptConfig {
    bool enabled = false;
    uint64_t networkId = 0;
    std::string rpcPath;
    std::vector<AddressRange> ranges;
    std::vector<AddressRange6> ranges6;
    bool listenOnAny = false;
    bool trace = false;

    // Address arguments in host byte order.
    bool routesToNetwork(uint32_t address) const;
    bool isOwnAddress(uint32_t address) const;
    // The first assigned address, 0 when there is none.
    uint32_t firstOwnAddress() const;
    // The same for IPv6 addresses (network byte order).
    bool routesToNetwork6(const uint8_t address[16]) const;
    bool isOwnAddress6(const uint8_t address[16]) const;
    // False when there is no IPv6 address.
    bool firstOwnAddress6(uint8_t out[16]) const;
};

// Entries that do not parse are skipped; a host part of the prefix is kept
// as the node's own address.
// IPv4 entries only.
std::vector<AddressRange> parseAddressRanges(const char* text);
// IPv6 entries only, from the same list.
std::vector<AddressRange6> parseAddressRanges6(const char* text);

// Hexadecimal network id; false for text that is not 1 to 16 hex digits.
bool parseNetworkId(const char* text, uint64_t& out);

// Read from the process environment on first call; the same object after.
const InterceptConfig& interceptConfig();

}  // namespace kvi

#endif
