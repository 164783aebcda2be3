// Addresses of either family and the requests that carry them. Only libc.
#include "netcon/client/kvnc_request.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>

namespace kvnc {

// Returns 0, or -1 with errno set. The result is cleared first, so the address bytes a family does
// not use are zero, and so is everything after a failure. The port stays in network byte order
// throughout.
int toRpcAddress(const struct sockaddr* addr, socklen_t len, bool allow_unspec, NetconRpcAddress* out) {
    memset(out, 0, sizeof(*out));
    // The family may be read only once the length is known to cover it.
    if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) {
        errno = EINVAL;
        return -1;
    }
    // Needs no more than the family, so a short length passes here. Where it is not allowed, it
    // ends as EAFNOSUPPORT below.
    if (addr->sa_family == AF_UNSPEC && allow_unspec) {
        out->family = AF_UNSPEC;
        return 0;
    }
    if (addr->sa_family == AF_INET) {
        if (len < static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
            errno = EINVAL;
            return -1;
        }
        const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(addr);
        out->family = AF_INET;
        out->port_be = in->sin_port;
        memcpy(out->addr, &in->sin_addr, 4);
        return 0;
    }
    if (addr->sa_family == AF_INET6) {
        if (len < static_cast<socklen_t>(sizeof(struct sockaddr_in6))) {
            errno = EINVAL;
            return -1;
        }
        const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        out->family = AF_INET6;
        out->port_be = in6->sin6_port;
        memcpy(out->addr, &in6->sin6_addr, 16);
        return 0;
    }
    errno = EAFNOSUPPORT;
    return -1;
}

// Returns the size of the address written, or 0 with out all zero when a holds neither family. An
// IPv4 address becomes IPv6 only if family is AF_INET6; an IPv6 one stays IPv6 whatever family
// says.
socklen_t fromRpcAddress(const NetconRpcAddress& a, int family, struct sockaddr_storage* out) {
    memset(out, 0, sizeof(*out));
    if (a.family == AF_INET && family != AF_INET6) {
        struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_port = a.port_be;
        memcpy(&in->sin_addr, a.addr, 4);
        return sizeof(*in);
    }
    if (a.family == AF_INET || a.family == AF_INET6) {
        struct sockaddr_in6* in6 = reinterpret_cast<struct sockaddr_in6*>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = a.port_be;
        if (a.family == AF_INET6) {
            memcpy(&in6->sin6_addr, a.addr, 16);
        } else {
            in6->sin6_addr.s6_addr[10] = 0xff;
            in6->sin6_addr.s6_addr[11] = 0xff;
            memcpy(&in6->sin6_addr.s6_addr[12], a.addr, 4);
        }
        return sizeof(*in6);
    }
    return 0;
}

// Follows the accept() and getsockname() convention: with room for 8 bytes and a size of 16, it
// copies 8 and sets the length to 16, which tells the caller of the truncation.
void giveAddress(const struct sockaddr_storage& a, socklen_t size, struct sockaddr* out, socklen_t* len) {
    if (out == nullptr || len == nullptr) return;
    socklen_t n = *len < size ? *len : size;
    memcpy(out, &a, n);
    *len = size;
}

int socketEx(int rpc_fd, int family, int type, const Deadline& deadline) {
    NetconRpcSocketExMsg m;
    // Clears padding too, as the structure is sent whole as raw bytes.
    memset(&m, 0, sizeof(m));
    fillHeader(&m.h, RPC_SOCKET_EX);
    m.p.family = family;
    m.p.type = type;
    // If sending fails, no reply is waited for.
    if (sendRequest(rpc_fd, &m, sizeof(m)) < 0) return -1;
    return mapped(rpc_fd, recvDescriptor(rpc_fd, deadline));
}

// The caller picks the command, so requests that share this layout of descriptor and address share
// this function.
int addressEx(int rpc_fd, int8_t command, int fd, const NetconRpcAddress& a, const Deadline& deadline) {
    NetconRpcAddrExMsg m;
    memset(&m, 0, sizeof(m));
    fillHeader(&m.h, command);
    m.p.fd = fd;
    m.p.addr = a;
    if (sendRequest(rpc_fd, &m, sizeof(m)) < 0) return -1;
    return recvRetval(rpc_fd, deadline);
}

}  // namespace kvnc
