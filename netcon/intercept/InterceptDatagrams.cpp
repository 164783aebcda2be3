// The data calls, replaced for datagram sockets that go through the port
// (DatagramSockets.hpp); every other descriptor goes straight to the C
// library, without a look at the table while the process has no datagram
// socket at all (a read at the end of a stream through the port asks how
// it ended: StreamEnds.hpp). A send to the network from a UDP socket the kernel has not
// bound yet takes that socket over first.
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "netcon/intercept/DatagramSockets.hpp"
#include "netcon/intercept/InterceptConfig.hpp"
#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/SocketAddress.hpp"
#include "netcon/intercept/StreamEnds.hpp"
#include "netcon/intercept/Takeover.hpp"
#include "netcon/intercept/VirtualSocket.hpp"

using namespace kvi;

namespace {

// As keepingErrno, for calls returning a size.
template <typename Body>
ssize_t keepingErrnoSized(Body body) {
    const int saved = errno;
    const ssize_t r = body();
    if (r >= 0) errno = saved;
    return r;
}

// The record of fd when it is a datagram socket through the port. The
// record is not checked against the open file on every datagram (a stat
// each); a descriptor closed behind the library's back shows as ENOTSOCK
// from the call, and is checked then (stale below).
SocketRef datagramSocket(int fd) {
    if (!anyDatagramSockets()) return SocketRef();
    SocketRef s = socketTable().find(fd);
    if (!s || s->type != SOCK_DGRAM) return SocketRef();
    return s;
}

// After a call on the record's descriptor failed with ENOTSOCK: true when
// the record was stale (and is now dropped), so the C library's call is the
// one to make.
bool stale(int fd) {
    if (errno != ENOTSOCK) return false;
    return !liveSocket(fd);
}

DatagramEnd endOf(VirtualSocket& s) {
    const bool connected = s.state.load(std::memory_order_relaxed) == SocketState::CONNECTED;
    DatagramEnd end{s.family, connected, AF_UNSPEC};
    std::lock_guard<std::mutex> g(s.lock);
    if (connected) end.peerFamily = s.peer.family;
    const SocketOption* o = s.family == AF_INET6 ? s.option(IPPROTO_IPV6, IPV6_RECVPKTINFO) : nullptr;
    int on = 0;
    if (o && o->size >= sizeof(on)) std::memcpy(&on, o->value, sizeof(on));
    if (!on) return end;
    end.wantsDestination = true;
    const InterceptConfig& cfg = interceptConfig();
    if (!isWildcard(s.local)) {
        (s.local.family == AF_INET6 ? end.sentTo6 : end.sentTo4) = s.local;
        return end;
    }
    end.sentTo4 = ipv4Address(cfg.firstOwnAddress(), 0);
    end.sentTo6.family = AF_INET6;
    cfg.firstOwnAddress6(end.sentTo6.addr);
    return end;
}

// A send to `to` from a kernel UDP socket that the kernel has not bound:
// taken over when `to` is on the network. When that fails, *failed is set
// and errno says why: the network is not reachable through the kernel.
SocketRef adoptForSend(int fd, const void* to, socklen_t tolen, bool* failed) {
    *failed = false;
    const InterceptConfig& cfg = interceptConfig();
    if (!cfg.enabled || !to) return SocketRef();
    NetconRpcAddress dest;
    if (!toPortAddress(static_cast<const struct sockaddr*>(to), tolen, dest)) return SocketRef();
    if (!routesToNetwork(cfg, dest) && !isBroadcast(cfg, dest)) return SocketRef();
    if (liveSocket(fd)) return SocketRef();  // a stream socket through the port: not ours to send on
    int family;
    if (!isUnboundKernelUdp(fd, &family)) return SocketRef();
    if (dest.family == AF_INET6 && family != AF_INET6) return SocketRef();
    SocketRef s = adoptDatagram(fd, family, anyAddress(family));
    if (!s) {
        trace("UDP fd %d could not be taken over: errno %d", fd, errno);
        *failed = true;
    }
    return s;
}

struct msghdr plainMessage(void* buf, size_t len, struct iovec& iov, void* name = nullptr, socklen_t namelen = 0) {
    iov = {buf, len};
    struct msghdr m;
    std::memset(&m, 0, sizeof(m));
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_name = name;
    m.msg_namelen = namelen;
    return m;
}

// A message over a caller's vector, as writev and readv take it; false with
// EINVAL for a negative count.
bool vectorMessage(const struct iovec* iov, int count, struct msghdr* m) {
    if (count < 0) {
        errno = EINVAL;
        return false;
    }
    std::memset(m, 0, sizeof(*m));
    m->msg_iov = const_cast<struct iovec*>(iov);
    m->msg_iovlen = static_cast<size_t>(count);
    return true;
}

ssize_t sendOn(int fd, VirtualSocket& s, const struct msghdr* msg, int flags) {
    return sendDatagram(interceptConfig(), fd, endOf(s), msg, flags);
}

ssize_t recvOn(int fd, VirtualSocket& s, struct msghdr* msg, int flags) {
    return recvDatagram(fd, endOf(s), msg, flags);
}

// Several datagrams, as sendmmsg and recvmmsg take them: as many as go
// without error, or the first error when none went.
template <typename One>
int several(struct mmsghdr* v, unsigned n, One one) {
    unsigned done = 0;
    for (; done < n; ++done) {
        const ssize_t r = one(&v[done].msg_hdr, done);
        if (r < 0) {
            if (done == 0) return -1;
            break;
        }
        v[done].msg_len = static_cast<unsigned>(r);
    }
    return static_cast<int>(done);
}

}  // namespace

extern "C" {

KVI_EXPORT ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    return keepingErrnoSized([&]() -> ssize_t {
        SocketRef s = datagramSocket(fd);
        bool failed = false;
        if (!s && msg) s = adoptForSend(fd, msg->msg_name, msg->msg_namelen, &failed);
        if (failed) return -1;
        if (!s) return real().sendmsg(fd, msg, flags);
        const ssize_t r = sendOn(fd, *s, msg, flags);
        return r < 0 && stale(fd) ? real().sendmsg(fd, msg, flags) : r;
    });
}

KVI_EXPORT ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
                          socklen_t tolen) {
    return keepingErrnoSized([&]() -> ssize_t {
        SocketRef s = datagramSocket(fd);
        bool failed = false;
        if (!s) s = adoptForSend(fd, to, tolen, &failed);
        if (failed) return -1;
        if (!s) return real().sendto(fd, buf, len, flags, to, tolen);
        struct iovec iov;
        const struct msghdr m = plainMessage(const_cast<void*>(buf), len, iov, const_cast<struct sockaddr*>(to), tolen);
        const ssize_t r = sendOn(fd, *s, &m, flags);
        return r < 0 && stale(fd) ? real().sendto(fd, buf, len, flags, to, tolen) : r;
    });
}

KVI_EXPORT ssize_t send(int fd, const void* buf, size_t len, int flags) {
    return keepingErrnoSized([&]() -> ssize_t {
        SocketRef s = datagramSocket(fd);
        if (!s) return real().send(fd, buf, len, flags);
        struct iovec iov;
        const struct msghdr m = plainMessage(const_cast<void*>(buf), len, iov);
        const ssize_t r = sendOn(fd, *s, &m, flags);
        return r < 0 && stale(fd) ? real().send(fd, buf, len, flags) : r;
    });
}

KVI_EXPORT ssize_t write(int fd, const void* buf, size_t len) {
    return keepingErrnoSized([&]() -> ssize_t {
        SocketRef s = datagramSocket(fd);
        if (!s) return real().write(fd, buf, len);
        struct iovec iov;
        const struct msghdr m = plainMessage(const_cast<void*>(buf), len, iov);
        const ssize_t r = sendOn(fd, *s, &m, 0);
        return r < 0 && stale(fd) ? real().write(fd, buf, len) : r;
    });
}

KVI_EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
    return keepingErrnoSized([&]() -> ssize_t {
        SocketRef s = datagramSocket(fd);
        if (!s) return real().writev(fd, iov, count);
        struct msghdr m;
        if (!vectorMessage(iov, count, &m)) return -1;
        const ssize_t r = sendOn(fd, *s, &m, 0);
        return r < 0 && stale(fd) ? real().writev(fd, iov, count) : r;
    });
}

KVI_EXPORT int sendmmsg(int fd, struct mmsghdr* v, unsigned n, int flags) {
    return keepingErrno([&]() -> int {
        SocketRef s = datagramSocket(fd);
        bool failed = false;
        if (!s && v && n > 0) s = adoptForSend(fd, v[0].msg_hdr.msg_name, v[0].msg_hdr.msg_namelen, &failed);
        if (failed) return -1;
        if (!s) return real().sendmmsg(fd, v, n, flags);
        return several(v, n, [&](struct msghdr* m, unsigned) { return sendOn(fd, *s, m, flags); });
    });
}

KVI_EXPORT ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    return keepingErrnoSized([&]() -> ssize_t {
        SocketRef s = datagramSocket(fd);
        if (!s) return streamRead(fd, real().recvmsg(fd, msg, flags), msg && wantsBytes(msg->msg_iov, msg->msg_iovlen));
        const ssize_t r = recvOn(fd, *s, msg, flags);
        return r < 0 && stale(fd) ? real().recvmsg(fd, msg, flags) : r;
    });
}

KVI_EXPORT ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen) {
    return keepingErrnoSized([&]() -> ssize_t {
        SocketRef s = datagramSocket(fd);
        if (!s) return streamRead(fd, real().recvfrom(fd, buf, len, flags, from, fromlen), len > 0);
        struct iovec iov;
        struct msghdr m = plainMessage(buf, len, iov, from, from && fromlen ? *fromlen : 0);
        const ssize_t r = recvOn(fd, *s, &m, flags);
        if (r < 0 && stale(fd)) return real().recvfrom(fd, buf, len, flags, from, fromlen);
        if (r >= 0 && from && fromlen) *fromlen = m.msg_namelen;
        return r;
    });
}

KVI_EXPORT ssize_t recv(int fd, void* buf, size_t len, int flags) {
    return keepingErrnoSized([&]() -> ssize_t {
        SocketRef s = datagramSocket(fd);
        if (!s) return streamRead(fd, real().recv(fd, buf, len, flags), len > 0);
        struct iovec iov;
        struct msghdr m = plainMessage(buf, len, iov);
        const ssize_t r = recvOn(fd, *s, &m, flags);
        return r < 0 && stale(fd) ? real().recv(fd, buf, len, flags) : r;
    });
}

KVI_EXPORT ssize_t read(int fd, void* buf, size_t len) {
    return keepingErrnoSized([&]() -> ssize_t {
        SocketRef s = datagramSocket(fd);
        if (!s) return streamRead(fd, real().read(fd, buf, len), len > 0);
        struct iovec iov;
        struct msghdr m = plainMessage(buf, len, iov);
        const ssize_t r = recvOn(fd, *s, &m, 0);
        return r < 0 && stale(fd) ? real().read(fd, buf, len) : r;
    });
}

KVI_EXPORT ssize_t readv(int fd, const struct iovec* iov, int count) {
    return keepingErrnoSized([&]() -> ssize_t {
        SocketRef s = datagramSocket(fd);
        if (!s) return streamRead(fd, real().readv(fd, iov, count), count > 0 && wantsBytes(iov, size_t(count)));
        struct msghdr m;
        if (!vectorMessage(iov, count, &m)) return -1;
        const ssize_t r = recvOn(fd, *s, &m, 0);
        return r < 0 && stale(fd) ? real().readv(fd, iov, count) : r;
    });
}

KVI_EXPORT int recvmmsg(int fd, struct mmsghdr* v, unsigned n, int flags, struct timespec* timeout) {
    return keepingErrno([&]() -> int {
        SocketRef s = datagramSocket(fd);
        if (!s) return real().recvmmsg(fd, v, n, flags, timeout);
        // After the first datagram, only those already there (as with
        // MSG_WAITFORONE; the timeout is not kept beyond the first).
        const int base = flags & ~MSG_WAITFORONE;
        return several(v, n, [&](struct msghdr* m, unsigned i) {
            return recvOn(fd, *s, m, i == 0 ? base : base | MSG_DONTWAIT);
        });
    });
}

// Programs built with fortified headers call these instead where the
// buffer's size is known; the check is theirs.
KVI_EXPORT ssize_t __read_chk(int fd, void* buf, size_t len, size_t buflen) {
    if (len > buflen || !datagramSocket(fd)) return keepingErrnoSized([&] { return streamRead(fd, real().readChk(fd, buf, len, buflen), len > 0); });
    return read(fd, buf, len);
}

KVI_EXPORT ssize_t __recv_chk(int fd, void* buf, size_t len, size_t buflen, int flags) {
    if (len > buflen || !datagramSocket(fd))
        return keepingErrnoSized([&] { return streamRead(fd, real().recvChk(fd, buf, len, buflen, flags), len > 0); });
    return recv(fd, buf, len, flags);
}

KVI_EXPORT ssize_t __recvfrom_chk(int fd, void* buf, size_t len, size_t buflen, int flags, struct sockaddr* from,
                                  socklen_t* fromlen) {
    if (len > buflen || !datagramSocket(fd))
        return keepingErrnoSized(
            [&] { return streamRead(fd, real().recvfromChk(fd, buf, len, buflen, flags, from, fromlen), len > 0); });
    return recvfrom(fd, buf, len, flags, from, fromlen);
}

// Event libraries reach some calls through syscall() (sendmmsg and
// recvmmsg where the C library lacked them, close to avoid cancellation):
// those on the library's sockets are the replaced calls; the rest go on as
// asked. The six arguments are read as the C library's own syscall() reads
// them, whether or not the caller passed all six.
KVI_EXPORT long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& v : a) v = va_arg(ap, long);
    va_end(ap);
    const int fd = static_cast<int>(a[0]);
    switch (number) {
        case SYS_close:
            return close(fd);
        case SYS_sendmmsg:
            if (datagramSocket(fd) || interceptConfig().enabled) {
                return sendmmsg(fd, reinterpret_cast<struct mmsghdr*>(a[1]), static_cast<unsigned>(a[2]),
                                static_cast<int>(a[3]));
            }
            break;
        case SYS_recvmmsg:
            if (datagramSocket(fd)) {
                return recvmmsg(fd, reinterpret_cast<struct mmsghdr*>(a[1]), static_cast<unsigned>(a[2]),
                                static_cast<int>(a[3]), reinterpret_cast<struct timespec*>(a[4]));
            }
            break;
        case SYS_sendmsg:
            if (datagramSocket(fd) || interceptConfig().enabled) {
                return sendmsg(fd, reinterpret_cast<const struct msghdr*>(a[1]), static_cast<int>(a[2]));
            }
            break;
        case SYS_recvmsg:
            if (datagramSocket(fd)) return recvmsg(fd, reinterpret_cast<struct msghdr*>(a[1]), static_cast<int>(a[2]));
            break;
        default:
            break;
    }
    return real().syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
