/*
 * Turns what happens on a daemon's readiness pipe into the parent's exit status, by polling
 * against one fixed deadline. The caller must have closed its own copy of the write end, or the
 * child's death would not show as end of stream.
 */
#include "cli/DaemonWait.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace kv {

int waitForDaemon(const char* argv0, pid_t child, int readyFd) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DAEMON_START_WAIT_MS);
    for (;;) {
        // Worked out anew each round, so interrupted polls do not extend the wait. The check below
        // keeps a negative value, which means no timeout, from reaching poll().
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ::close(readyFd);
            std::fprintf(stderr, "%s: the service (pid %ld) has not reported serving after %d s; see its log\n",
                         argv0, long(child), DAEMON_START_WAIT_MS / 1000);
            return 1;
        }
        struct pollfd p = {readyFd, POLLIN, 0};
        const int n = ::poll(&p, 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char byte = 0;
        const ssize_t got = ::read(readyFd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        ::close(readyFd);
        if (got == 1 && byte == DAEMON_READY_BYTE) return 0;
        // The pipe closed: the child ended before serving.
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) return 1;
        }
        // A child that exited with 3 gives 3.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
}

}  // namespace kv
