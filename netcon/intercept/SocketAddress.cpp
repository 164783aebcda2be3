/*
 * Converts socket addresses between the program's sockaddr and the port's NetconRpcAddress, and
 * classifies them against the configured network. Ports stay in network byte order throughout,
 * while an IPv4 address sits in the first four bytes of addr in network order and becomes host
 * order only as a uint32_t. IPv4-mapped addresses turn into plain AF_INET on the way in and are
 * mapped again for an AF_INET6 socket on the way out, so the classifying functions treat both
 * spellings alike.
 */
#include "netcon/intercept/SocketAddress.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "netcon/intercept/InterceptConfig.hpp"

namespace kvi {

bool toPortAddress(const struct sockaddr* addr, socklen_t len, NetconRpcAddress& out) {
    // The length must cover the family field before that field may be read.
    if (!addr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return false;
    std::memset(&out, 0, sizeof(out));
    if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
        out.family = AF_INET;
        out.port_be = in->sin_port;
        std::memcpy(out.addr, &in->sin_addr.s_addr, 4);
        return true;
    }
    if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(struct sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        out.port_be = in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            out.family = AF_INET;
            std::memcpy(out.addr, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            out.family = AF_INET6;
            std::memcpy(out.addr, in6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

void toProgramAddress(int family, const NetconRpcAddress& a, struct sockaddr* out, socklen_t* len) {
    if (!out || !len) return;
    union {
        struct sockaddr_in in;
        struct sockaddr_in6 in6;
    } full;
    // Whatever is not filled in below stays zero, which is also how the wildcard comes out.
    std::memset(&full, 0, sizeof(full));
    socklen_t size;
    if (family == AF_INET6) {
        full.in6.sin6_family = AF_INET6;
        full.in6.sin6_port = a.port_be;
        if (a.family == AF_INET6) {
            std::memcpy(full.in6.sin6_addr.s6_addr, a.addr, 16);
        } else if (a.family == AF_INET && !isWildcard(a)) {
            full.in6.sin6_addr.s6_addr[10] = 0xff;
            full.in6.sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(full.in6.sin6_addr.s6_addr + 12, a.addr, 4);
        }
        size = sizeof(full.in6);
    } else {
        full.in.sin_family = AF_INET;
        full.in.sin_port = a.port_be;
        if (a.family == AF_INET) std::memcpy(&full.in.sin_addr.s_addr, a.addr, 4);
        size = sizeof(full.in);
    }
    // With *len 8 on an IPv4 socket, 8 bytes are copied and *len becomes 16, which tells the
    // caller that the address was cut.
    std::memcpy(out, &full, *len < size ? *len : size);
    *len = size;
}

NetconRpcAddress ipv4Address(uint32_t address, uint16_t portBe) {
    NetconRpcAddress a;
    std::memset(&a, 0, sizeof(a));
    a.family = AF_INET;
    a.port_be = portBe;
    const uint32_t be = htonl(address);
    std::memcpy(a.addr, &be, 4);
    return a;
}

uint32_t ipv4Of(const NetconRpcAddress& a) {
    uint32_t be;
    std::memcpy(&be, a.addr, 4);
    return ntohl(be);
}

bool isWildcard(const NetconRpcAddress& a) {
    if (a.family == AF_UNSPEC) return true;
    const size_t n = a.family == AF_INET ? 4 : 16;
    for (size_t i = 0; i < n; ++i) {
        if (a.addr[i]) return false;
    }
    return true;
}

bool routesToNetwork(const InterceptConfig& cfg, const NetconRpcAddress& a) {
    if (a.family == AF_INET) return cfg.routesToNetwork(ipv4Of(a));
    return a.family == AF_INET6 && cfg.routesToNetwork6(a.addr);
}

bool isOwnAddress(const InterceptConfig& cfg, const NetconRpcAddress& a) {
    if (a.family == AF_INET) return cfg.isOwnAddress(ipv4Of(a));
    return a.family == AF_INET6 && cfg.isOwnAddress6(a.addr);
}

NetconRpcAddress withOwnAddress(const InterceptConfig& cfg, const NetconRpcAddress& a) {
    NetconRpcAddress out = a;
    // Zero from firstOwnAddress() means there is no IPv4 address to substitute, and a is returned
    // as it came.
    if (a.family == AF_INET && cfg.firstOwnAddress() != 0) return ipv4Address(cfg.firstOwnAddress(), a.port_be);
    if (a.family == AF_INET6) cfg.firstOwnAddress6(out.addr);
    return out;
}

bool isBroadcast(const InterceptConfig& cfg, const NetconRpcAddress& a) {
    if (a.family != AF_INET) return false;
    const uint32_t address = ipv4Of(a);
    if (address == INADDR_BROADCAST) return true;
    for (const AddressRange& r : cfg.ranges) {
        if (r.mask != ~0u && r.contains(address) && (address | r.mask) == ~0u) return true;
    }
    return false;
}

void formatAddress(const NetconRpcAddress& a, char* out, size_t size) {
    // The star remains for a family that is neither IPv4 nor IPv6.
    char text[INET6_ADDRSTRLEN] = "*";
    if (a.family == AF_INET || a.family == AF_INET6) inet_ntop(a.family, a.addr, text, sizeof(text));
    std::snprintf(out, size, a.family == AF_INET6 ? "[%s]:%u" : "%s:%u", text, ntohs(a.port_be));
}

}  // namespace kvi
