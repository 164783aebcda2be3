// Taking a UDP socket over, and its connect.
#include "netcon/intercept/DatagramSockets.hpp"

#include <errno.h>
#include <netinet/in.h>

#include "netcon/client/kvnc_client.h"
#include "netcon/intercept/InterceptConfig.hpp"
#include "netcon/intercept/InterceptRpc.hpp"
#include "netcon/intercept/OwnDescriptors.hpp"
#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/SocketAddress.hpp"
#include "netcon/intercept/Takeover.hpp"

namespace kvi {

// Works in an order that leaves the program's descriptor alone until the port has accepted the
// bind: open the port's socket, duplicate it, bind, and then let moveOnto put the copy on fd. Each
// failure returns an empty SocketRef with errno set.
SocketRef adoptDatagram(int fd, int family, const NetconRpcAddress& at) {
    if (fd >= SocketTable::FD_LIMIT) {
        errno = EMFILE;
        return SocketRef();
    }
    SocketRef s = newSocket(SOCK_DGRAM);
    if (!s) return SocketRef();
    s->family = family;
    const int portFd = openPortSocket(*s, true);
    if (portFd < 0) return SocketRef();
    // As for a bound stream socket: the number the port knows stays taken.
    s->reserved.store(portFd);
    markOwn(portFd);
    const int copy = real().dup(portFd);
    if (copy < 0) return SocketRef();
    // A negative result skips moveOnto through the short circuit, so a refused bind never reaches
    // fd.
    const int port = kvnc_rpc_bind_ex(s->rpc.load(), portFd, &at, RPC_REPLY_TIMEOUT_MS);
    if (port < 0 || moveOnto(copy, fd, *s) < 0) {
        // Taken before close, which may overwrite errno.
        const int e = portErrno(errno);
        real().close(copy);
        errno = e;
        return SocketRef();
    }
    s->local = at;
    // The port in the reply replaces the requested one, so a bind to port 0 records the number
    // really given.
    s->local.port_be = htons(static_cast<uint16_t>(port));
    s->state = SocketState::BOUND;
    if (!socketTable().put(fd, s)) {
        errno = EMFILE;
        return SocketRef();
    }
    char text[64];
    formatAddress(s->local, text, sizeof(text));
    trace("UDP fd %d bound to %s through the network", fd, text);
    return s;
}

int connectDatagram(const SocketRef& s, const struct sockaddr* addr, socklen_t len) {
    // Stays AF_UNSPEC with a zero address when the caller asks to disconnect, which also skips the
    // route check.
    NetconRpcAddress to = anyAddress(AF_INET);
    to.family = AF_UNSPEC;
    if (!addr || len < static_cast<socklen_t>(sizeof(sa_family_t))) {
        errno = EINVAL;
        return -1;
    }
    if (addr->sa_family != AF_UNSPEC) {
        if (!toPortAddress(addr, len, to)) {
            errno = addr->sa_family == AF_INET || addr->sa_family == AF_INET6 ? EINVAL : EAFNOSUPPORT;
            return -1;
        }
        if (!routesToNetwork(interceptConfig(), to)) {
            errno = ENETUNREACH;
            return -1;
        }
    }
    const int rpc = s->rpc.load();
    if (rpc < 0) {
        // Inherited through exec: the RPC connection stayed behind.
        errno = EOPNOTSUPP;
        return -1;
    }
    // Runs before s->lock is taken, so no thread waits on that lock for the port's reply, and a
    // refusal leaves peer and state as they were.
    if (kvnc_rpc_connect_ex(rpc, s->portFd, &to, RPC_REPLY_TIMEOUT_MS) < 0) {
        errno = portErrno(errno);
        return -1;
    }
    std::lock_guard<std::mutex> g(s->lock);
    s->peer = to;
    s->state = to.family == AF_UNSPEC ? SocketState::BOUND : SocketState::CONNECTED;
    char text[64];
    formatAddress(to, text, sizeof(text));
    trace("UDP port descriptor %d connected to %s", s->portFd, text);
    return 0;
}

}  // namespace kvi
