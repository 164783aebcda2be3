#ifndef KV_CONTROLLER_ADDRESSPOOL_HPP
#define KV_CONTROLLER_ADDRESSPOOL_HPP

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/InetAddress.hpp"

namespace kv {

// An IPv4 range members are given addresses from, and the netmask bits
// those addresses carry. Written "a.b.c.d/bits" (the prefix without its
// network and broadcast addresses, when it has them) or "first-last/bits".
struct AddressPool {
    uint32_t first = 0;
    uint32_t last = 0;
    unsigned bits = 0;

    // Throws ControllerError(400) naming the fault.
    static AddressPool parse(const std::string& text);
    // Throws ControllerError(400) when two pools share an address.
    static void checkDisjoint(std::vector<AddressPool> pools);
    // The canonical text parse() reads back to the same pool.
    std::string toString() const;

    // The lowest address of the pools not in taken, with its pool's netmask
    // bits; nil when every pool is full. Costs the taken addresses inside
    // the pools up to the first gap, not all of them.
    static InetAddress lowestFree(const std::vector<AddressPool>& pools, const std::set<uint32_t>& taken);
};

// Helpers over IPv4 and IPv6 texts of the control interface. Each throws
// ControllerError(400) with a message naming the value.
namespace AddressText {
// "ip/bits" with bits in 1..32 (IPv4) or 1..128 (IPv6), digits only.
InetAddress parseWithBits(const std::string& text, const char* what);
// A member's address: not a network address unless it is a /32 or /128,
// since members take host-bits-zero entries for routes.
InetAddress parseAssigned(const std::string& text);
// A route: a network address with fewer bits than a host address.
InetAddress parseRoute(const std::string& text);
// "<10 hex digits>;" or "<10 hex digits>;ip/port".
std::string parseRelay(const std::string& text);
// What makes an address unfit for a member of a virtual network (loopback,
// multicast, broadcast, "this network"), or null.
const char* specialRange(const InetAddress& a);
// What makes a name unfit to store and show: a control character or bytes
// that are not UTF-8; null when it is fine.
const char* textFault(const std::string& text);
// text with every control character and every byte that is not UTF-8
// replaced by '?', for messages that quote what a client sent.
std::string printable(const std::string& text);
// IPv4 as a number in host order, for pools and allocation.
uint32_t v4ToInt(const InetAddress& a);
InetAddress v4FromInt(uint32_t ip, unsigned bits);
}  // namespace AddressText

}  // namespace kv

#endif
