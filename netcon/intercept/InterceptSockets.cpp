// connect, bind, listen, accept and the address queries, replaced. A TCP
// socket whose connect names an address on the network, or that binds to
// this node's address there (or to the wildcard, when the setting says so),
// goes through the network's port; every other call is the C library's.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "netcon/client/kvnc_client.h"
#include "netcon/intercept/InterceptConfig.hpp"
#include "netcon/intercept/InterceptRpc.hpp"
#include "netcon/intercept/OwnDescriptors.hpp"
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
    struct sockaddr_in to;
    {
        std::lock_guard<std::mutex> g(s->lock);
        to = s->peer;
    }
    const int r = kvnc_rpc_connect(s->rpc.load(), s->portFd, &to, nonBlocking ? 0 : RPC_CONNECT_TIMEOUT_MS);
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
int connectThroughPort(int fd, int family, const struct sockaddr_in& to) {
    const InterceptConfig& cfg = interceptConfig();
    if (fd >= SocketTable::FD_LIMIT) return fail(EMFILE);
    const bool nonBlocking = isNonBlocking(fd);
    SocketRef s = newSocket();
    if (!s) return -1;
    s->family = family;
    s->peer = to;
    s->local.sin_family = AF_INET;
    s->local.sin_addr.s_addr = htonl(cfg.firstOwnAddress());
    s->rpc.store(rpcOpen(cfg.rpcPath));
    if (s->rpc.load() < 0) return -1;
    const int portFd = kvnc_rpc_socket(s->rpc.load(), RPC_REPLY_TIMEOUT_MS);
    if (portFd < 0) return fail(portErrno(errno));
    s->portFd = portFd;
    if (moveOnto(portFd, fd, *s) < 0) {
        closeQuietly(portFd);
        return -1;
    }
    s->state = SocketState::CONNECTING;
    socketTable().put(fd, s);
    char text[INET_ADDRSTRLEN];
    trace("connect fd %d to %s:%u through the network", fd, inet_ntop(AF_INET, &to.sin_addr, text, sizeof(text)),
          ntohs(to.sin_port));
    return finishConnect(s, nonBlocking);
}

// connect() again on a socket already taken over.
int reconnect(int fd, const SocketRef& s, const struct sockaddr* addr, socklen_t len) {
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
    struct sockaddr_in to;
    if (!toIpv4(addr, len, to) || !interceptConfig().routesToNetwork(ntohl(to.sin_addr.s_addr))) {
        return fail(ENETUNREACH);
    }
    if (s->state == SocketState::BOUND) {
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

bool wantsBind(const struct sockaddr_in& at) {
    const InterceptConfig& cfg = interceptConfig();
    const uint32_t a = ntohl(at.sin_addr.s_addr);
    return cfg.isOwnAddress(a) || (a == INADDR_ANY && cfg.listenOnAny);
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
    struct sockaddr_in local;
    int family;
    {
        std::lock_guard<std::mutex> g(s->lock);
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
    const int conn = kvnc_rpc_accept(rpc, fd, nonBlocking ? RPC_REPLY_TIMEOUT_MS : -1);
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
    a->local = local;
    if (a->local.sin_addr.s_addr == htonl(INADDR_ANY)) {
        a->local.sin_addr.s_addr = htonl(interceptConfig().firstOwnAddress());
    }
    // The port does not say who connected.
    a->peer.sin_family = AF_INET;
    if (!socketTable().put(conn, a)) {
        closeQuietly(conn);
        return fail(EMFILE);
    }
    fromIpv4(family, a->peer, addr, len);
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
        struct sockaddr_in to;
        int family;
        if (!toIpv4(addr, len, to) || !cfg.routesToNetwork(ntohl(to.sin_addr.s_addr)) || !isKernelTcp(fd, &family)) {
            return real().connect(fd, addr, len);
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
        struct sockaddr_in at;
        int family;
        const bool isIpv4 = toIpv4(addr, len, at);
        if (!isIpv4 || !wantsBind(at) || !isKernelTcp(fd, &family)) {
            // A port of 0 is a client's bind before it connects.
            if (isIpv4 && at.sin_addr.s_addr == htonl(INADDR_ANY) && at.sin_port != 0 && isKernelTcp(fd, &family))
                hintListenOnAny();
            return real().bind(fd, addr, len);
        }
        if (fd >= SocketTable::FD_LIMIT) return fail(EMFILE);
        SocketRef s = newSocket();
        if (!s) return -1;
        s->family = family;
        s->local = at;
        s->rpc.store(rpcOpen(cfg.rpcPath));
        if (s->rpc.load() < 0) return -1;
        s->portFd = kvnc_rpc_socket(s->rpc.load(), RPC_REPLY_TIMEOUT_MS);
        if (s->portFd < 0) return fail(portErrno(errno));
        // The received number stays taken while the socket lives: the port
        // knows the socket under it, and a connection accepted later under the
        // same number would be taken for the listener itself.
        s->reserved.store(s->portFd);
        markOwn(s->portFd);
        const int copy = real().dup(s->portFd);
        if (copy < 0 || kvnc_rpc_bind(s->rpc.load(), s->portFd, &at, RPC_REPLY_TIMEOUT_MS) < 0 ||
            moveOnto(copy, fd, *s) < 0) {
            closeQuietly(copy);
            return fail(portErrno(errno));
        }
        s->state = SocketState::BOUND;
        socketTable().put(fd, s);
        trace("bind fd %d to port %u through the network", fd, ntohs(at.sin_port));
        return 0;
    });
}

KVI_EXPORT int listen(int fd, int backlog) {
    return keepingErrno([&] {
        SocketRef s = liveSocket(fd);
        if (!s) return real().listen(fd, backlog);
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
        std::lock_guard<std::mutex> g(s->lock);
        if (s->state != SocketState::CONNECTED && s->state != SocketState::ACCEPTED) return fail(ENOTCONN);
        fromIpv4(s->family, s->peer, addr, len);
        return 0;
    });
}

KVI_EXPORT int getsockname(int fd, struct sockaddr* addr, socklen_t* len) {
    return keepingErrno([&] {
        SocketRef s = liveSocket(fd);
        if (!s) return real().getsockname(fd, addr, len);
        std::lock_guard<std::mutex> g(s->lock);
        fromIpv4(s->family, s->local, addr, len);
        return 0;
    });
}

}  // extern "C"
