#ifndef KV_BENCH_SERVICEPROCESSES_HPP
#define KV_BENCH_SERVICEPROCESSES_HPP

// For benchmarks that run the built program as real processes: where the
// build is, and stopping the processes they started (by pid only).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// KV_BIN_DIR, else the build directory this benchmark lies in; "" when
// neither can be found.
inline std::string benchBinDir() {
    if (const char* dir = std::getenv("KV_BIN_DIR")) return dir;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return std::string();
    self[n] = 0;
    return std::filesystem::path(self).parent_path().parent_path().string();
}

// SIGTERM to each, then waits for all of them.
inline void stopChildren(const std::vector<pid_t>& children) {
    for (pid_t p : children) ::kill(p, SIGTERM);
    for (pid_t p : children) {
        int status;
        ::waitpid(p, &status, 0);
    }
}

#endif
