#include "netcon/intercept/InterceptRpc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>

#include "netcon/NetconRpcProtocol.h"
#include "netcon/client/kvnc_client.h"
#include "netcon/intercept/RealCalls.hpp"

namespace kvi {

namespace {

// Shells and daemons pick low numbers for their own redirections; the RPC
// descriptors stay out of their way.
constexpr int RPC_LOWEST_FD = 512;

}  // namespace

int portErrno(int e) { return e == EPIPE ? ENETDOWN : e; }

int waitReadable(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, timeoutMs);
    return n < 0 ? -1 : n;
}

int rpcOpen(const std::string& path) {
    int fd = kvnc_rpc_open(path.c_str());
    if (fd < 0) {
        // No port at the path: the network is not joined, or its port is down.
        if (errno == ENOENT || errno == ECONNREFUSED) errno = ENETDOWN;
        return -1;
    }
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > 2 * RPC_LOWEST_FD) {
        const int high = real().fcntl(fd, F_DUPFD_CLOEXEC, RPC_LOWEST_FD);
        if (high >= 0) {
            real().close(fd);
            fd = high;
        }
    }
    return fd;
}

int rpcAwaitRetval(int rpc, int timeoutMs) {
    if (waitReadable(rpc, timeoutMs) <= 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    // One write of 9 bytes from the port: there whole once readable.
    NetconRpcRetval r;
    ssize_t n;
    do {
        n = recv(rpc, &r, sizeof(r), MSG_WAITALL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(r))) {
        errno = ENETDOWN;
        return -1;
    }
    if (r.tag != RPC_RETVAL) {
        errno = EPROTO;
        return -1;
    }
    if (r.retval < 0) {
        // A failure without a usable errno is still a failed connect.
        errno = r.err > 0 ? r.err : ECONNRESET;
        return -1;
    }
    return r.retval;
}

}  // namespace kvi
