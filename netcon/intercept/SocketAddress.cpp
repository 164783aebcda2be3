/*
 * Converts between the socket addresses a program passes and the sockaddr_in form that the socket
 * records and the port requests use. toIpv4 narrows on the way in, and fromIpv4 widens again to
 * the family the program's socket was made with.
 */
#include "netcon/intercept/SocketAddress.hpp"

#include <cstring>

namespace kvi {

bool toIpv4(const struct sockaddr* addr, socklen_t len, struct sockaddr_in& out) {
    if (!addr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return false;
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
        out.sin_port = in->sin_port;
        out.sin_addr = in->sin_addr;
        return true;
    }
    if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(struct sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        out.sin_port = in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            std::memcpy(&out.sin_addr.s_addr, in6->sin6_addr.s6_addr + 12, 4);
            return true;
        }
        return IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
    }
    return false;
}

void fromIpv4(int family, const struct sockaddr_in& a, struct sockaddr* out, socklen_t* len) {
    if (!out || !len) return;
    union {
        struct sockaddr_in in;
        struct sockaddr_in6 in6;
    } full;
    std::memset(&full, 0, sizeof(full));
    socklen_t size;
    if (family == AF_INET6) {
        full.in6.sin6_family = AF_INET6;
        full.in6.sin6_port = a.sin_port;
        if (a.sin_addr.s_addr != htonl(INADDR_ANY)) {
            full.in6.sin6_addr.s6_addr[10] = 0xff;
            full.in6.sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(full.in6.sin6_addr.s6_addr + 12, &a.sin_addr.s_addr, 4);
        }
        size = sizeof(full.in6);
    } else {
        full.in.sin_family = AF_INET;
        full.in.sin_port = a.sin_port;
        full.in.sin_addr = a.sin_addr;
        size = sizeof(full.in);
    }
    // With AF_INET6 and *len 16, 16 of the 28 bytes are copied and *len becomes 28, which tells
    // the caller of the truncation.
    std::memcpy(out, &full, *len < size ? *len : size);
    *len = size;
}

}  // namespace kvi
