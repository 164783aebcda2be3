#include "netcon/RpcAddress.hpp"

#include <sys/socket.h>

#include <cstring>

namespace kv {

namespace {

bool isV4Mapped(const uint8_t* a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, prefix, sizeof(prefix)) == 0;
}

}  // namespace

ip_addr_t anyAddressOf(int socketFamily) noexcept {
    // Made here, not taken from the stack's constants: those live in the
    // loaded copy, not in this program.
    ip_addr_t any;
    std::memset(&any, 0, sizeof(any));
    IP_SET_TYPE_VAL(any, socketFamily == AF_INET6 ? IPADDR_TYPE_ANY : IPADDR_TYPE_V4);
    return any;
}

bool stackAddressOf(const NetconRpcAddress& a, ip_addr_t& out) noexcept {
    std::memset(&out, 0, sizeof(out));
    if (a.family == AF_INET || (a.family == AF_INET6 && isV4Mapped(a.addr))) {
        const uint8_t* b = a.family == AF_INET ? a.addr : a.addr + 12;
        IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
        return true;
    }
    if (a.family != AF_INET6) return false;
    uint32_t words[4];
    std::memcpy(words, a.addr, sizeof(words));  // the stack keeps them in network order too
    IP_ADDR6(&out, words[0], words[1], words[2], words[3]);
    return true;
}

NetconRpcAddress rpcAddressOf(const ip_addr_t& ip, uint16_t port, int socketFamily) noexcept {
    NetconRpcAddress a;
    std::memset(&a, 0, sizeof(a));
    a.port_be = static_cast<uint16_t>((port >> 8) | (port << 8));
    if (IP_IS_ANY_TYPE_VAL(ip)) {
        a.family = static_cast<uint16_t>(socketFamily);
    } else if (IP_IS_V6_VAL(ip)) {
        a.family = AF_INET6;
        std::memcpy(a.addr, ip_2_ip6(&ip)->addr, 16);
    } else {
        a.family = AF_INET;
        std::memcpy(a.addr, &ip_2_ip4(&ip)->addr, 4);
    }
    return a;
}

bool isLoopbackOrAny6(const ip_addr_t& ip) noexcept {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(ip_2_ip6(&ip)->addr);
    static const uint8_t zero[15] = {};
    return std::memcmp(b, zero, 15) == 0 && (b[15] == 1 || b[15] == 0);
}

uint32_t ip4Number(const ip_addr_t& ip) noexcept {
    uint8_t b[4];
    std::memcpy(b, &ip_2_ip4(&ip)->addr, 4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

}  // namespace kv
