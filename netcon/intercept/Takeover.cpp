/*
 * Swaps a kernel socket under the program's descriptor number for one served by the port, and
 * keeps its record true afterwards. The first checks tell whether a descriptor qualifies;
 * openPortSocket then obtains the port's descriptor and moveOnto puts it on the program's number.
 * moveOnto also stores the file's identity, which liveSocket compares on later lookups to notice
 * that the number has come to mean another file. settleConnect moves a record from CONNECTING to
 * CONNECTED or FAILED under the record's lock.
 */
#include "netcon/intercept/Takeover.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "netcon/client/kvnc_client.h"
#include "netcon/intercept/DescriptorBits.hpp"
#include "netcon/intercept/InterceptConfig.hpp"
#include "netcon/intercept/InterceptRpc.hpp"
#include "netcon/intercept/InterceptWaits.hpp"
#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/SocketAddress.hpp"

namespace kvi {

namespace {

int intOption(int fd, int level, int name, int* value) {
    socklen_t len = sizeof(*value);
    return real().getsockopt(fd, level, name, value, &len);
}

// Options programs commonly set on a socket before connecting or binding;
// the kernel socket that held them is replaced, so their values move into
// the record and getsockopt keeps answering them.
constexpr int CARRIED_OPTIONS[][2] = {
    {SOL_SOCKET, SO_KEEPALIVE}, {SOL_SOCKET, SO_REUSEADDR}, {SOL_SOCKET, SO_REUSEPORT},
    {IPPROTO_TCP, TCP_NODELAY}, {IPPROTO_IP, IP_TOS}, {IPPROTO_IPV6, IPV6_RECVPKTINFO},
};

// Kernel UDP sockets bound to the wildcard and port 0 (noteClientBind).
DescriptorBits clientBinds;

}  // namespace

// The protocol is checked as well as the type, since other protocols also offer stream or datagram
// sockets. *family and *type are written only on success.
bool isKernelInet(int fd, int* family, int* type) {
    int domain = 0, kind = 0, protocol = 0;
    if (intOption(fd, SOL_SOCKET, SO_DOMAIN, &domain) < 0 || intOption(fd, SOL_SOCKET, SO_TYPE, &kind) < 0 ||
        intOption(fd, SOL_SOCKET, SO_PROTOCOL, &protocol) < 0) {
        return false;
    }
    if (domain != AF_INET && domain != AF_INET6) return false;
    if (!(kind == SOCK_STREAM && protocol == IPPROTO_TCP) && !(kind == SOCK_DGRAM && protocol == IPPROTO_UDP)) {
        return false;
    }
    *family = domain;
    *type = kind;
    return true;
}

bool isUnboundKernelUdp(int fd, int* family) {
    int type = 0;
    if (!isKernelInet(fd, family, &type) || type != SOCK_DGRAM) return false;
    struct sockaddr_in6 name;
    socklen_t len = sizeof(name);
    if (real().getsockname(fd, reinterpret_cast<struct sockaddr*>(&name), &len) < 0) return false;
    // The port sits at the same place in both families.
    if (name.sin6_port == 0) return true;
    // A socket with a port qualifies only if its bind was noted and its address is still the
    // wildcard. Connecting a UDP socket makes the kernel choose a specific local address, so one
    // already connected fails here.
    NetconRpcAddress bound;
    return clientBinds.test(fd) && toPortAddress(reinterpret_cast<struct sockaddr*>(&name), len, bound) &&
           isWildcard(bound);
}

void noteClientBind(int fd) { clientBinds.mark(fd); }

void forgetClientBind(int fd) { clientBinds.unmark(fd); }

// s.portFd and s.extended are set only on success. If the port refuses the socket, the RPC
// connection stays open in s.rpc; it is not closed here.
int openPortSocket(VirtualSocket& s, bool extended) {
    s.rpc.store(rpcOpen(interceptConfig().rpcPath));
    if (s.rpc.load() < 0) return -1;
    const int portFd = extended ? kvnc_rpc_socket_ex(s.rpc.load(), s.family, s.type, RPC_REPLY_TIMEOUT_MS)
                                : kvnc_rpc_socket(s.rpc.load(), RPC_REPLY_TIMEOUT_MS);
    if (portFd < 0) {
        errno = portErrno(errno);
        return -1;
    }
    s.extended = extended;
    s.portFd = portFd;
    return portFd;
}

int moveOnto(int portFd, int fd, VirtualSocket& s) {
    // Flags and options must be read before dup3, which closes the kernel socket that holds them.
    const int statusFlags = real().fcntl(fd, F_GETFL);
    const int fdFlags = real().fcntl(fd, F_GETFD);
    if (statusFlags < 0 || fdFlags < 0) return -1;
    for (const auto& o : CARRIED_OPTIONS) {
        int value = 0;
        // Options that are zero, or that this kind of socket does not have, are not recorded.
        if (intOption(fd, o[0], o[1], &value) == 0 && value != 0) s.setOption(o[0], o[1], &value, sizeof(value));
    }
    // Close-on-exec belongs to the descriptor number and is not copied by a dup, so it is passed
    // in. Non-blocking belongs to the open file, which is now the port's, and is set separately
    // below.
    if (real().dup3(portFd, fd, (fdFlags & FD_CLOEXEC) ? O_CLOEXEC : 0) < 0) return -1;
    real().close(portFd);
    if ((statusFlags & O_NONBLOCK) && real().fcntl(fd, F_SETFL, O_RDWR | O_NONBLOCK) < 0) return -1;
    noteIdentity(fd, s);
    return 0;
}

void noteIdentity(int fd, VirtualSocket& s) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        s.device.store(st.st_dev, std::memory_order_relaxed);
        s.inode.store(st.st_ino, std::memory_order_relaxed);
    }
}

// Device and inode together identify the open file, so a number the program closed and reused for
// something else no longer matches.
bool isSameFile(int fd, const VirtualSocket& s) {
    const int e = errno;
    struct stat st;
    const bool same = fstat(fd, &st) == 0 && st.st_dev == s.device.load(std::memory_order_relaxed) &&
                      st.st_ino == s.inode.load(std::memory_order_relaxed);
    errno = e;
    return same;
}

SocketRef liveSocket(int fd) {
    SocketRef s = socketTable().find(fd);
    // Null for a number without a record, otherwise the record whose file still matches.
    if (!s || isSameFile(fd, *s)) return s;
    // Only if the entry is still this record: another thread may have put
    // a new one under the number meanwhile.
    SocketRef stale = socketTable().take(fd);
    if (stale && stale.get() != s.get()) socketTable().put(fd, stale);
    trace("fd %d was closed behind the library's back; its record is dropped", fd);
    return SocketRef();
}

// With timeoutMs 0 and giveUp false this only checks: if no answer is there, the socket stays
// CONNECTING.
void settleConnect(VirtualSocket& s, int timeoutMs, bool giveUp) {
    int rpc;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.state != SocketState::CONNECTING) return;
        rpc = s.rpc.load();
    }
    // Waited on without the lock: another thread may settle it meanwhile.
    const int ready = waitReadable(rpc, timeoutMs);
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Checked again because another thread may have taken the answer during the wait; reading
        // a second time would look for a reply that is already gone.
        if (s.state != SocketState::CONNECTING) return;
        // The reply is already readable, hence the timeout of 0. On failure errno holds the reason
        // and goes into pendingError before anything else can change it.
        if (ready > 0 && kvnc_rpc_retval(rpc, 0) >= 0) {
            s.state = SocketState::CONNECTED;
            trace("connect of port descriptor %d done", s.portFd);
        } else if (ready > 0 || giveUp) {
            s.pendingError = ready > 0 ? errno : ETIMEDOUT;
            s.state = SocketState::FAILED;
            trace("connect of port descriptor %d failed: errno %d", s.portFd, s.pendingError);
        } else {
            return;
        }
    }
    // Reached only by the thread that changed the state, and after the lock is released, as
    // connectEnded requires.
    connectEnded(s);
}

void trace(const char* format, ...) {
    if (!interceptConfig().trace) return;
    // Keeping errno lets callers trace between a failed call and the use of its error. Text beyond
    // 255 characters is cut.
    const int e = errno;
    char line[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    std::fprintf(stderr, "kelvorin-intercept[%d]: %s\n", static_cast<int>(getpid()), line);
    errno = e;
}

}  // namespace kvi
