#ifndef KV_CLI_DAEMONWAIT_HPP
#define KV_CLI_DAEMONWAIT_HPP

#include <sys/types.h>

namespace kv {

// What a daemon child writes on its readiness pipe once it is serving.
constexpr char DAEMON_READY_BYTE = 'R';
// Our bound on how long the parent waits; identity generation on a slow
// machine is the longest step of a start.
constexpr int DAEMON_START_WAIT_MS = 120000;

// The parent's side of "-d": waits on `readyFd` (the read end of the
// child's readiness pipe) until the child reports serving (status 0), or
// closes the pipe by ending (the child's own exit status, 1 if a
// signal killed it), or the bound passes (status 1, with a line on stderr). Closes
// `readyFd`.
int waitForDaemon(const char* argv0, pid_t child, int readyFd);

}  // namespace kv

#endif
