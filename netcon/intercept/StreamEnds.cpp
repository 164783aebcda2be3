#include "netcon/intercept/StreamEnds.hpp"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "netcon/client/kvnc_request.h"
#include "netcon/intercept/InterceptConfig.hpp"
#include "netcon/intercept/InterceptRpc.hpp"
#include "netcon/intercept/OwnDescriptors.hpp"
#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/Takeover.hpp"
#include "netcon/intercept/VirtualSocket.hpp"

namespace kvi {

namespace {

// The port answers from its own tables at once; one that does not answer
// in this time is taken as saying nothing (a clean end).
constexpr int END_TIMEOUT_MS = 1000;

// The port's word on how the connection `name` ended: ECONNRESET or
// ETIMEDOUT, else 0. Asked on an RPC connection of its own, as an accepted
// connection's names are. The reply is read here rather than through
// kvnc_rpc_names, whose errno cannot tell the port's ETIMEDOUT or
// ECONNRESET from its own timeout or a port that closed the connection.
int askEnd(int32_t name) {
    const int rpc = rpcOpen(interceptConfig().rpcPath);
    if (rpc < 0) return 0;
    NetconRpcFdMsg m;
    kvnc::fillHeader(&m.h, RPC_NAMES);
    m.p.fd = name;
    NetconRpcNamesReply r;
    std::memset(&r, 0, sizeof(r));
    const kvnc::Deadline deadline(END_TIMEOUT_MS);
    const bool answered = kvnc::sendRequest(rpc, &m, sizeof(m)) == 0 && kvnc::recvExact(rpc, &r, sizeof(r), deadline) == 0;
    unmarkOwn(rpc);
    real().close(rpc);
    if (!answered || r.tag != RPC_NAMES_REPLY) return 0;
    return r.err == ECONNRESET || r.err == ETIMEDOUT ? r.err : 0;
}

}  // namespace

ssize_t streamRead(int fd, ssize_t got, bool wanted) {
    if (got != 0 || !wanted || socketTable().empty()) return got;
    const int saved = errno;
    SocketRef s = liveSocket(fd);
    if (!s || s->type != SOCK_STREAM) return got;
    const SocketState state = s->state.load();
    if (state != SocketState::CONNECTED && state != SocketState::ACCEPTED) return got;
    if (s->endAsked.exchange(true)) return got;
    // Without the lock, as read() may be called from a signal handler: both
    // names are set before the socket is connected or put in the table, and
    // never changed after.
    const int32_t name = state == SocketState::ACCEPTED && s->acceptName != 0 ? s->acceptName : s->portFd;
    const int e = askEnd(name);
    if (!e) {
        errno = saved;
        return got;
    }
    trace("stream %d ended by the peer's reset or a timeout: errno %d", fd, e);
    errno = e;
    return -1;
}

bool wantsBytes(const struct iovec* iov, size_t count) {
    if (!iov) return false;
    for (size_t i = 0; i < count; ++i)
        if (iov[i].iov_len > 0) return true;
    return false;
}

}  // namespace kvi
