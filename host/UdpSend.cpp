/*
 * Hands UDP datagrams to the kernel, singly with sendmsg or in runs with sendmmsg. Both ways fill
 * their message headers through describe, so address and TTL are treated alike. The headers point
 * into arrays on the sender's stack and into the caller's data, and nothing is kept between calls.
 */
#include "host/UdpSend.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kv {

namespace {

// Messages per sendmmsg call; the kernel takes at most 1024.
constexpr size_t UDP_BATCH_MAX = 64;

// Fills m for one datagram; control must outlive the send.
void describe(msghdr& m, iovec& part, char* control, size_t controlSize, const InetAddress& to, const void* data,
              unsigned len, unsigned ttl) {
    part = iovec{const_cast<void*>(data), len};
    m = msghdr{};
    m.msg_name = const_cast<sockaddr*>(to.asSockaddr());
    m.msg_namelen = to.sockaddrLength();
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    // Otherwise the control fields stay zero from msghdr{} and the socket's own setting applies,
    // as it does for IPv6 whatever ttl says. A ttl of 300 is sent as 255.
    if (ttl && to.isV4()) {
        const int hops = ttl <= 255 ? int(ttl) : 255;
        m.msg_control = control;
        m.msg_controllen = controlSize;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_TTL;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &hops, sizeof(hops));
    }
}

// Aligned as a cmsghdr because describe writes one straight into these bytes.
struct TtlControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
};

}  // namespace

bool sendUdp(int fd, const InetAddress& to, const void* data, unsigned len, unsigned ttl) {
    msghdr m;
    iovec part;
    TtlControl control;
    describe(m, part, control.bytes, sizeof(control.bytes), to, data, len, ttl);
    const ssize_t n = ::sendmsg(fd, &m, 0);
    return n >= 0 && size_t(n) == len;
}

size_t sendUdpBatch(const OutputPacket* datagrams, size_t count) {
    if (count == 1) {
        const OutputPacket& d = datagrams[0];
        return sendUdp(d.descriptor, *d.to, d.data, d.length, d.ttl) ? 1 : 0;
    }
    mmsghdr messages[UDP_BATCH_MAX];
    iovec parts[UDP_BATCH_MAX];
    TtlControl controls[UDP_BATCH_MAX];
    size_t taken = 0;
    size_t i = 0;
    while (i < count) {
        const int fd = datagrams[i].descriptor;
        size_t run = 0;
        // A run ends at another socket or at 64 messages: 100 datagrams for one socket go as 64
        // and 36.
        while (i + run < count && run < UDP_BATCH_MAX && datagrams[i + run].descriptor == fd) {
            const OutputPacket& d = datagrams[i + run];
            describe(messages[run].msg_hdr, parts[run], controls[run].bytes, sizeof(controls[run].bytes), *d.to,
                     d.data, d.length, d.ttl);
            messages[run].msg_len = 0;
            ++run;
        }
        size_t sent = 0;
        while (sent < run) {
            const int n = ::sendmmsg(fd, messages + sent, unsigned(run - sent), 0);
            // Interrupted before anything was sent, so the same messages are tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ++sent;  // the first of the rest was refused: pass over it
                continue;
            }
            // The kernel took n messages, perhaps fewer than offered; the loop goes on after them.
            // Each counts only if its msg_len, filled in by the kernel, equals the full length.
            for (int k = 0; k < n; ++k)
                if (messages[sent + size_t(k)].msg_len == datagrams[i + sent + size_t(k)].length) ++taken;
            sent += size_t(n);
        }
        i += run;
    }
    return taken;
}

}  // namespace kv
