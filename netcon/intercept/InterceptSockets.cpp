// connect, bind, listen, accept and the address queries, replaced. A TCP
// or UDP socket whose connect names an address on the network, or that
// binds to this node's address there (or to the wildcard, when the setting
// says so), goes through the network's port, in either family; so does a
// UDP socket the kernel has not bound yet that sends to the network (see
// InterceptDatagrams.cpp). Every other call is the C library's.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "netcon/client/kvnc_client.h"
#include "netcon/intercept/DatagramSockets.hpp"
#include "netcon/intercept/InterceptConfig.hpp"
#include "netcon/intercept/InterceptRpc.hpp"
#include "netcon/intercept/OwnDescriptors.hpp"
#include "netcon/intercept/PortNames.hpp"
#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/SocketAddress.hpp"
#include "netcon/intercept/Takeover.hpp"
#include "netcon/intercept/VirtualSocket.hpp"

using namespace kvi;

namespace {

void closeQuietly(int fd) {
    const int e = errno;
    if (fd >= 0) real().close(fd);
    errno = e;
}

int fail(int error) {
    errno = error;
    return -1;
}

bool isNonBlocking(int fd) {
    const int flags = real().fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK);
}

// Sends the connect for s (its RPC open, its socket made) and, for a
// blocking socket, waits for the outcome. A non-blocking one learns it
// later (settleConnect) unless the port answered at once.
int finishConnect(const SocketRef& s, bool nonBlocking) {
    NetconRpcAddress to;
    {
        std::lock_guard<std::mutex> g(s->lock);
        to = s->peer;
    }
    const int timeout = nonBlocking ? 0 : RPC_CONNECT_TIMEOUT_MS;
    int r;
    if (s->extended) {
        r = kvnc_rpc_connect_ex(s->rpc.load(), s->portFd, &to, timeout);
    } else {
        struct sockaddr_in v4;
        socklen_t len = sizeof(v4);
        toProgramAddress(AF_INET, to, reinterpret_cast<struct sockaddr*>(&v4), &len);
        r = kvnc_rpc_connect(s->rpc.load(), s->portFd, &v4, timeout);
    }
    const int e = errno;
    std::lock_guard<std::mutex> g(s->lock);
    if (r == 0) {
        s->state = SocketState::CONNECTED;
        s->connectReported = !nonBlocking;
        return nonBlocking ? fail(EINPROGRESS) : 0;
    }
    if (nonBlocking && e == ETIMEDOUT) {
        s->state = SocketState::CONNECTING;
        return fail(EINPROGRESS);
    }
    s->state = SocketState::FAILED;
    return fail(portErrno(e));
}

// A fresh connection through the port onto the program's fd.
int connectThroughPort(int fd, int family, const NetconRpcAddress& to) {
    const InterceptConfig& cfg = interceptConfig();
    if (fd >= SocketTable::FD_LIMIT) return fail(EMFILE);
    const bool nonBlocking = isNonBlocking(fd);
    SocketRef s = newSocket();
    if (!s) return -1;
    s->family = family;
    s->peer = to;
    s->local = withOwnAddress(cfg, to);
    s->local.port_be = 0;
    const int portFd = openPortSocket(*s, to.family == AF_INET6);
    if (portFd < 0) return -1;
    if (moveOnto(portFd, fd, *s) < 0) {
        closeQuietly(portFd);
        return -1;
    }
    s->state = SocketState::CONNECTING;
    socketTable().put(fd, s);
    char text[64];
    formatAddress(to, text, sizeof(text));
    trace("connect fd %d to %s through the network", fd, text);
    return finishConnect(s, nonBlocking);
}

// connect() again on a socket already taken over.
int reconnect(int fd, const SocketRef& s, const struct sockaddr* addr, socklen_t len) {
    if (s->type == SOCK_DGRAM) return connectDatagram(s, addr, len);
    settleConnect(*s, 0, false);
    std::unique_lock<std::mutex> g(s->lock);
    switch (s->state) {
        case SocketState::CONNECTING:
            return fail(EALREADY);
        case SocketState::CONNECTED:
            if (!s->connectReported) {
                s->connectReported = true;
                return 0;
            }
            return fail(EISCONN);
        case SocketState::ACCEPTED:
            return fail(EISCONN);
        case SocketState::LISTENING:
            return fail(EINVAL);
        case SocketState::FAILED:
            if (s->pendingError) {
                const int e = s->pendingError;
                s->pendingError = 0;
                return fail(e);
            }
            break;
        case SocketState::BOUND:
            break;
    }
    NetconRpcAddress to;
    if (!toPortAddress(addr, len, to) || !routesToNetwork(interceptConfig(), to)) return fail(ENETUNREACH);
    if (s->state == SocketState::BOUND) {
        // Bound through the IPv4 requests: it cannot reach an IPv6 address.
        if (!s->extended && to.family == AF_INET6) return fail(ENETUNREACH);
        // Bound first (to pick the local port): the port connects that block.
        s->peer = to;
        s->state = SocketState::CONNECTING;
        g.unlock();
        return finishConnect(s, isNonBlocking(fd));
    }
    const int family = s->family;
    g.unlock();
    return connectThroughPort(fd, family, to);
}


// The port ended the listener (its data socket reached end of stream): a
// program polling it would be woken for ever and spin on failed accepts.
// A socket that is never readable takes its place; accept then fails.
void retireListener(int fd, VirtualSocket& s) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return;
    std::lock_guard<std::mutex> g(s.lock);
    if (s.state != SocketState::LISTENING || moveOnto(pair[0], fd, s) < 0) {
        closeQuietly(pair[0]);
        closeQuietly(pair[1]);
        return;
    }
    markOwn(pair[1]);
    const int old = s.reserved.exchange(pair[1]);
    if (old >= 0) {
        unmarkOwn(old);
        real().close(old);
    }
    s.state = SocketState::FAILED;
    trace("listener fd %d dropped by the port", fd);
}

int acceptFrom(int fd, const SocketRef& s, struct sockaddr* addr, socklen_t* len, int flags) {
    int rpc;
    NetconRpcAddress local;
    int family;
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (s->type == SOCK_DGRAM) return fail(EOPNOTSUPP);
        if (s->state != SocketState::LISTENING) return fail(EINVAL);
        rpc = s->rpc.load();
        local = s->local;
        family = s->family;
    }
    // The port signals each connection on the listener's own descriptor, so
    // poll and select see it readable, then passes the connection's
    // descriptor on the RPC socket.
    const bool nonBlocking = isNonBlocking(fd);
    if (nonBlocking && waitReadable(fd, 0) == 0) return fail(EAGAIN);
    int32_t name = 0;
    const int conn = kvnc_rpc_accept_named(rpc, fd, nonBlocking ? RPC_REPLY_TIMEOUT_MS : -1, &name);
    if (conn < 0 && errno == ECONNABORTED) {
        retireListener(fd, *s);
        return fail(ENETDOWN);
    }
    if (conn < 0) return fail(nonBlocking && errno == ETIMEDOUT ? EAGAIN : portErrno(errno));
    if (!(flags & SOCK_CLOEXEC)) real().fcntl(conn, F_SETFD, 0);
    if (flags & SOCK_NONBLOCK) real().fcntl(conn, F_SETFL, O_RDWR | O_NONBLOCK);
    SocketRef a = newSocket();
    if (!a) {
        closeQuietly(conn);
        return -1;
    }
    a->state = SocketState::ACCEPTED;
    a->portFd = conn;
    noteIdentity(conn, *a);
    a->family = family;
    a->acceptName = name;
    // Asked only when the program wants it now; getpeername asks later.
    if (addr && len) a->peer = acceptedPeer(name);
    a->local = local;
    if (isWildcard(a->local)) {
        // The address the connection came to: the peer's family tells it on
        // a dual-stack listener.
        NetconRpcAddress to = local;
        if (a->peer.family == AF_INET || a->peer.family == AF_INET6) to.family = a->peer.family;
        if (to.family == AF_UNSPEC) to.family = AF_INET;
        a->local = withOwnAddress(interceptConfig(), to);
    }
    if (!socketTable().put(conn, a)) {
        closeQuietly(conn);
        return fail(EMFILE);
    }
    toProgramAddress(family, a->peer, addr, len);
    trace("accepted fd %d on listener fd %d", conn, fd);
    return conn;
}

}  // namespace

extern "C" {

KVI_EXPORT int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    return keepingErrno([&] {
        const InterceptConfig& cfg = interceptConfig();
        if (!cfg.enabled) return real().connect(fd, addr, len);
        if (SocketRef s = liveSocket(fd)) return reconnect(fd, s, addr, len);
        NetconRpcAddress to;
        int family, type;
        if (!toPortAddress(addr, len, to) || !routesToNetwork(cfg, to) || !isKernelInet(fd, &family, &type) ||
            (to.family == AF_INET6 && family != AF_INET6)) {
            return real().connect(fd, addr, len);
        }
        if (type == SOCK_DGRAM) {
            // One the kernel already bound stays the kernel's.
            if (!isUnboundKernelUdp(fd, &family)) return real().connect(fd, addr, len);
            SocketRef s = adoptDatagram(fd, family, anyAddress(family));
            if (!s) return -1;
            return connectDatagram(s, addr, len);
        }
        return connectThroughPort(fd, family, to);
    });
}

// A server that listens on every address is left to the kernel unless the
// user asked otherwise; one line says so, since it is the first thing a
// user of `run` meets. Once per process, and signal-safe: a fixed text, one
// write.
void hintListenOnAny() {
    static std::atomic<bool> said{false};
    if (said.exchange(true, std::memory_order_relaxed)) return;
    static const char line[] =
        "kelvorin-intercept: a TCP socket bound to every address (0.0.0.0) stays the kernel's and is not "
        "reachable on the network; bind to this node's address on it, or set KELVORIN_INTERCEPT_ANY=1\n";
    const ssize_t ignored = ::write(STDERR_FILENO, line, sizeof(line) - 1);
    (void)ignored;
}

KVI_EXPORT int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    return keepingErrno([&] {
        const InterceptConfig& cfg = interceptConfig();
        if (!cfg.enabled) return real().bind(fd, addr, len);
        if (liveSocket(fd)) return fail(EINVAL);
        NetconRpcAddress at;
        int family, type;
        const bool isInet = toPortAddress(addr, len, at);
        if (!isInet || !wantsBind(cfg, at) || !isKernelInet(fd, &family, &type) ||
            (at.family == AF_INET6 && family != AF_INET6)) {
            // A port of 0 is a client's bind before it connects.
            const bool kernelInet = isInet && isWildcard(at) && isKernelInet(fd, &family, &type);
            if (kernelInet && at.port_be != 0 && type == SOCK_STREAM) hintListenOnAny();
            const int r = real().bind(fd, addr, len);
            if (r == 0 && kernelInet && at.port_be == 0 && type == SOCK_DGRAM) noteClientBind(fd);
            return r;
        }
        if (fd >= SocketTable::FD_LIMIT) return fail(EMFILE);
        if (type == SOCK_DGRAM) return adoptDatagram(fd, family, at) ? 0 : -1;
        SocketRef s = newSocket();
        if (!s) return -1;
        s->family = family;
        s->local = at;
        // An IPv6 address, or the IPv6 wildcard (both families), needs the
        // requests that name the family.
        const bool extended = at.family == AF_INET6;
        if (openPortSocket(*s, extended) < 0) return -1;
        // The received number stays taken while the socket lives: the port
        // knows the socket under it, and a connection accepted later under the
        // same number would be taken for the listener itself.
        s->reserved.store(s->portFd);
        markOwn(s->portFd);
        const int copy = real().dup(s->portFd);
        if (copy < 0) return fail(errno);
        int bound;
        if (extended) {
            bound = kvnc_rpc_bind_ex(s->rpc.load(), s->portFd, &at, RPC_REPLY_TIMEOUT_MS);
        } else {
            struct sockaddr_in v4;
            socklen_t size = sizeof(v4);
            toProgramAddress(AF_INET, at, reinterpret_cast<struct sockaddr*>(&v4), &size);
            bound = kvnc_rpc_bind(s->rpc.load(), s->portFd, &v4, RPC_REPLY_TIMEOUT_MS);
        }
        if (bound < 0 || moveOnto(copy, fd, *s) < 0) {
            closeQuietly(copy);
            return fail(portErrno(errno));
        }
        if (extended && bound > 0) s->local.port_be = htons(static_cast<uint16_t>(bound));
        s->state = SocketState::BOUND;
        socketTable().put(fd, s);
        char text[64];
        formatAddress(s->local, text, sizeof(text));
        trace("bind fd %d to %s through the network", fd, text);
        return 0;
    });
}

KVI_EXPORT int listen(int fd, int backlog) {
    return keepingErrno([&] {
        SocketRef s = liveSocket(fd);
        if (!s) return real().listen(fd, backlog);
        if (s->type == SOCK_DGRAM) return fail(EOPNOTSUPP);
        const SocketState state = s->state.load();
        if (state == SocketState::LISTENING) return 0;
        if (state != SocketState::BOUND) return fail(EINVAL);
        // The port's answer is waited for without the record's lock.
        if (kvnc_rpc_listen(s->rpc.load(), s->portFd, backlog, RPC_REPLY_TIMEOUT_MS) < 0) return fail(portErrno(errno));
        std::lock_guard<std::mutex> g(s->lock);
        s->state = SocketState::LISTENING;
        return 0;
    });
}

KVI_EXPORT int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
    return keepingErrno([&] {
        SocketRef s = liveSocket(fd);
        if (!s) return real().accept4(fd, addr, len, flags);
        return acceptFrom(fd, s, addr, len, flags);
    });
}

KVI_EXPORT int accept(int fd, struct sockaddr* addr, socklen_t* len) {
    return keepingErrno([&] {
        SocketRef s = liveSocket(fd);
        if (!s) return real().accept(fd, addr, len);
        return acceptFrom(fd, s, addr, len, 0);
    });
}

KVI_EXPORT int getpeername(int fd, struct sockaddr* addr, socklen_t* len) {
    return keepingErrno([&] {
        SocketRef s = liveSocket(fd);
        if (!s) return real().getpeername(fd, addr, len);
        // At once, as the kernel answers: an answer the port has sent is taken,
        // one still owed is not waited for.
        settleConnect(*s, 0, false);
        std::unique_lock<std::mutex> g(s->lock);
        if (s->state != SocketState::CONNECTED && s->state != SocketState::ACCEPTED) return fail(ENOTCONN);
        if (s->state == SocketState::ACCEPTED && s->peer.family == AF_UNSPEC && s->acceptName != 0) {
            // Not asked at accept; asked without the lock.
            const int32_t name = s->acceptName;
            g.unlock();
            const NetconRpcAddress peer = acceptedPeer(name);
            g.lock();
            if (s->peer.family == AF_UNSPEC) s->peer = peer;
        }
        toProgramAddress(s->family, s->peer, addr, len);
        return 0;
    });
}

KVI_EXPORT int getsockname(int fd, struct sockaddr* addr, socklen_t* len) {
    return keepingErrno([&] {
        SocketRef s = liveSocket(fd);
        if (!s) return real().getsockname(fd, addr, len);
        std::unique_lock<std::mutex> g(s->lock);
        if (s->type == SOCK_STREAM && s->state == SocketState::CONNECTED && s->local.port_be == 0 && s->rpc.load() >= 0) {
            // The port picked the local port at the connect; asked once,
            // without the lock, on the socket's own RPC connection (nothing
            // else is owed on it once connected).
            const int rpc = s->rpc.load();
            const int32_t name = s->portFd;
            g.unlock();
            NetconRpcAddress local, peer;
            const bool known = askNames(name, rpc, local, peer);
            g.lock();
            if (known && local.port_be != 0) s->local.port_be = local.port_be;
        }
        NetconRpcAddress local = s->local;
        // A datagram socket bound to every address reports the address it
        // sends from once connected, as the kernel does.
        if (s->type == SOCK_DGRAM && s->state == SocketState::CONNECTED && isWildcard(local)) {
            NetconRpcAddress family = s->peer;
            family.port_be = local.port_be;
            local = withOwnAddress(interceptConfig(), family);
        }
        toProgramAddress(s->family, local, addr, len);
        return 0;
    });
}

}  // extern "C"
