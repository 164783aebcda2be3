// The intercept library's use of the port's RPC, on top of the client
// library's requests. Failures come back as -1 with errno; a port that is
// gone (no listener at the path, or the RPC socket closing under a request)
// is ENETDOWN, as a kernel socket reports a network that went away.
#ifndef KV_NETCON_INTERCEPT_INTERCEPTRPC_HPP
#define KV_NETCON_INTERCEPT_INTERCEPTRPC_HPP

#include <string>

namespace kvi {

// Bounds on waiting for the port, so that a stuck port never hangs the
// program: a request is answered at once by a working port; a connect's
// outcome waits on the stack, whose own SYN retries end well before.
constexpr int RPC_REPLY_TIMEOUT_MS = 10000;
constexpr int RPC_CONNECT_TIMEOUT_MS = 120000;

// A new RPC connection to the port at path, close-on-exec, on a descriptor
// number above those programs usually pick for themselves.
int rpcOpen(const std::string& path);

// A request that could not be written (the port closed the RPC socket) as
// a socket error: ENETDOWN; every other errno as it is.
int portErrno(int e);

// 1 when fd is readable within timeoutMs, 0 when not, -1 on error.
int waitReadable(int fd, int timeoutMs);

}  // namespace kvi

#endif
