// A datagram's address added on the way out and stripped on the way in.
#include <errno.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <cstring>

#include "netcon/intercept/DatagramSockets.hpp"
#include "netcon/intercept/InterceptConfig.hpp"
#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/SocketAddress.hpp"

namespace kvi {

namespace {

// Messages that are no datagram (shorter than the address, of no family
// the port sends) are dropped; a socket full of them ends the wait after
// this many, as if nothing had come.
constexpr int MALFORMED_DROPS_MAX = 64;

ssize_t fail(int error) {
    errno = error;
    return -1;
}

size_t payloadSize(const struct msghdr* msg) {
    size_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
    return total;
}

bool broadcastAllowed(int fd) {
    int on = 0;
    socklen_t len = sizeof(on);
    return real().getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &len) == 0 && on != 0;
}

// The destination a program named, checked as the kernel checks it: 0, or
// the errno.
int destination(const InterceptConfig& cfg, const DatagramEnd& end, const struct msghdr* msg, NetconRpcAddress& to) {
    std::memset(&to, 0, sizeof(to));
    if (!msg->msg_name || msg->msg_namelen == 0) return end.connected ? 0 : EDESTADDRREQ;
    const auto* name = static_cast<const struct sockaddr*>(msg->msg_name);
    if (msg->msg_namelen < sizeof(sa_family_t)) return EINVAL;
    if (name->sa_family == AF_UNSPEC && end.connected) return 0;
    if (name->sa_family != AF_INET && name->sa_family != AF_INET6) return EAFNOSUPPORT;
    if (end.family == AF_INET && name->sa_family != AF_INET) return EAFNOSUPPORT;
    if (!toPortAddress(name, msg->msg_namelen, to)) return EINVAL;
    if (to.port_be == 0) return EINVAL;
    if (!routesToNetwork(cfg, to) && !isBroadcast(cfg, to)) return ENETUNREACH;
    return 0;
}

// The index of the interface a datagram is said to have come in on. There
// is no device for the network (that is what the port spares), and servers
// that ask turn the index into a name, so it has to name one that exists:
// loopback, as for traffic that stays on this host.
unsigned arrivalInterface() {
    static const unsigned index = ::if_nametoindex("lo");
    return index;
}

// An IPV6_PKTINFO saying where the datagram was sent to, in msg_control;
// MSG_CTRUNC when it does not fit.
void putDestination(const NetconRpcAddress& to, struct msghdr* msg) {
    const size_t room = msg->msg_control ? msg->msg_controllen : 0;
    msg->msg_controllen = 0;
    if (room < CMSG_SPACE(sizeof(struct in6_pktinfo))) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    struct cmsghdr* c = static_cast<struct cmsghdr*>(msg->msg_control);
    std::memset(c, 0, CMSG_SPACE(sizeof(struct in6_pktinfo)));
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
    struct in6_pktinfo info;
    std::memset(&info, 0, sizeof(info));
    struct sockaddr_in6 name;
    socklen_t len = sizeof(name);
    toProgramAddress(AF_INET6, to, reinterpret_cast<struct sockaddr*>(&name), &len);
    info.ipi6_addr = name.sin6_addr;
    info.ipi6_ifindex = arrivalInterface();
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    msg->msg_controllen = CMSG_SPACE(sizeof(struct in6_pktinfo));
}

}  // namespace

NetconRpcAddress anyAddress(int family) {
    NetconRpcAddress a;
    std::memset(&a, 0, sizeof(a));
    a.family = static_cast<uint16_t>(family == AF_INET6 ? AF_INET6 : AF_INET);
    return a;
}

bool wantsBind(const InterceptConfig& cfg, const NetconRpcAddress& at) {
    return isOwnAddress(cfg, at) || (isWildcard(at) && cfg.listenOnAny);
}

ssize_t sendDatagram(const InterceptConfig& cfg, int fd, const DatagramEnd& end, const struct msghdr* msg,
                     int flags) {
    if (!msg || (msg->msg_iovlen > 0 && !msg->msg_iov)) return fail(EFAULT);
    if (flags & MSG_OOB) return fail(EOPNOTSUPP);
    if (msg->msg_iovlen > UIO_MAXIOV) return fail(EMSGSIZE);
    NetconRpcAddress to;
    if (const int e = destination(cfg, end, msg, to)) return fail(e);
    const size_t size = payloadSize(msg);
    const int toFamily = to.family == AF_UNSPEC ? end.peerFamily : to.family;
    if (size > (toFamily == AF_INET6 ? STACK_IPV6_PAYLOAD_MAX : NETCON_DATAGRAM_PAYLOAD_MAX)) return fail(EMSGSIZE);
    if (isBroadcast(cfg, to) && !broadcastAllowed(fd)) return fail(EACCES);
    struct iovec iov[UIO_MAXIOV + 1];
    iov[0] = {&to, sizeof(to)};
    for (size_t i = 0; i < msg->msg_iovlen; ++i) iov[i + 1] = msg->msg_iov[i];
    struct msghdr out;
    std::memset(&out, 0, sizeof(out));
    out.msg_iov = iov;
    out.msg_iovlen = msg->msg_iovlen + 1;
    // The port is a socketpair away: no signal when it has gone.
    const ssize_t n = real().sendmsg(fd, &out, (flags & MSG_DONTWAIT) | MSG_NOSIGNAL);
    if (n < 0) return fail(errno == EPIPE || errno == ECONNRESET ? ENETDOWN : errno);
    return n - static_cast<ssize_t>(sizeof(to));
}

ssize_t recvDatagram(int fd, const DatagramEnd& end, struct msghdr* msg, int flags) {
    if (!msg || (msg->msg_iovlen > 0 && !msg->msg_iov)) return fail(EFAULT);
    if (flags & MSG_OOB) return fail(EOPNOTSUPP);
    // Nothing is ever queued as an error.
    if (flags & MSG_ERRQUEUE) return fail(EAGAIN);
    if (msg->msg_iovlen > UIO_MAXIOV) return fail(EMSGSIZE);
    struct iovec iov[UIO_MAXIOV + 1];
    NetconRpcAddress from;
    iov[0] = {&from, sizeof(from)};
    for (size_t i = 0; i < msg->msg_iovlen; ++i) iov[i + 1] = msg->msg_iov[i];
    const int passed = flags & (MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    for (int drops = 0; drops <= MALFORMED_DROPS_MAX; ++drops) {
        struct msghdr in;
        std::memset(&in, 0, sizeof(in));
        in.msg_iov = iov;
        in.msg_iovlen = msg->msg_iovlen + 1;
        const ssize_t n = real().recvmsg(fd, &in, passed);
        if (n < 0) return -1;
        if (n == 0) return fail(ENETDOWN);  // end of stream: the port closed the socket
        if (static_cast<size_t>(n) < sizeof(from) || (from.family != AF_INET && from.family != AF_INET6)) {
            // Not a datagram: gone, also when only peeked at.
            if (passed & MSG_PEEK) {
                char byte;
                real().recv(fd, &byte, 1, MSG_DONTWAIT);
            }
            continue;
        }
        if (msg->msg_name) {
            toProgramAddress(end.family, from, static_cast<struct sockaddr*>(msg->msg_name), &msg->msg_namelen);
        }
        msg->msg_flags = in.msg_flags & MSG_TRUNC;
        if (end.wantsDestination) {
            putDestination(from.family == AF_INET ? end.sentTo4 : end.sentTo6, msg);
        } else {
            msg->msg_controllen = 0;
        }
        return n - static_cast<ssize_t>(sizeof(from));
    }
    return fail(EAGAIN);
}

}  // namespace kvi
