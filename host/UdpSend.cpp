#include "host/UdpSend.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace kv {

bool sendUdp(int fd, const InetAddress& to, const void* data, unsigned len, unsigned ttl) {
    iovec part{const_cast<void*>(data), len};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to.asSockaddr());
    m.msg_namelen = to.sockaddrLength();
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (ttl && to.isV4()) {
        const int hops = ttl <= 255 ? int(ttl) : 255;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_TTL;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &hops, sizeof(hops));
    }
    const ssize_t n = ::sendmsg(fd, &m, 0);
    return n >= 0 && size_t(n) == len;
}

}  // namespace kv
