#include "netcon/intercept/InterceptRpc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "netcon/client/kvnc_client.h"
#include "netcon/intercept/OwnDescriptors.hpp"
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
    const int n = real().poll(&p, 1, timeoutMs);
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
    markOwn(fd);
    return fd;
}

}  // namespace kvi
