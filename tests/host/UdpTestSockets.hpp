#ifndef KV_TESTS_HOST_UDPTESTSOCKETS_HPP
#define KV_TESTS_HOST_UDPTESTSOCKETS_HPP

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/InetAddress.hpp"

namespace kv {

// The TTL a datagram arrived with, read through IP_RECVTTL; -1 if none.
// length, when given, receives the datagram's length.
inline int receivedTtl(int fd, char* payload, size_t size, size_t* length = nullptr) {
    iovec part{payload, size};
    alignas(cmsghdr) char control[64];
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd, &m, 0);
    if (got < 0) return -1;
    if (length) *length = size_t(got);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            int ttl;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
            return ttl;
        }
    }
    return -1;
}

// A UDP socket on loopback that reports TTLs and gives up reading after
// 5 s; its address goes to at.
inline int loopbackReceiver(InetAddress& at) {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    if (rx < 0) return -1;
    const int on = 1;
    setsockopt(rx, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    timeval wait{5, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(here);
    if (bind(rx, reinterpret_cast<sockaddr*>(&here), sizeof(here)) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr*>(&here), &len) != 0) {
        close(rx);
        return -1;
    }
    at = InetAddress(reinterpret_cast<sockaddr*>(&here));
    return rx;
}

}  // namespace kv

#endif
