#ifndef KV_BENCH_SERVICEPROCESSES_HPP
#define KV_BENCH_SERVICEPROCESSES_HPP

// For benchmarks that run the built program as real processes: where the
// build is, and stopping the processes they started (by pid only).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The whole file; "" when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool runCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

// The service in home on port, as a child process, its standard error in
// home + ".log"; returns its pid.
inline pid_t startServiceProcess(const std::string& binDir, const std::string& home, unsigned port) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen((home + ".log").c_str(), "w", stderr);
        const std::string exe = binDir + "/kelvorin-one", portArg = "-p" + std::to_string(port);
        ::execl(exe.c_str(), exe.c_str(), "-U", portArg.c_str(), home.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// A benchmark program's main around services: finds the build (binDir),
// runs the benchmarks only when setUp succeeded, then in any case stops the
// children and removes runDir. The exit status.
inline int runAroundServices(int argc, char** argv, std::string& binDir, bool (*setUp)(),
                             const std::vector<pid_t>& children, const std::string& runDir) {
    binDir = benchBinDir();
    if (binDir.empty()) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const bool ready = setUp();
    if (ready) benchmark::RunSpecifiedBenchmarks();
    stopChildren(children);
    std::error_code ec;
    if (!runDir.empty()) std::filesystem::remove_all(runDir, ec);
    benchmark::Shutdown();
    return ready ? 0 : 1;
}

#endif
