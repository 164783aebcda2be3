#include "netcon/InterceptHarness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kvtest {

// A child ended by a signal does not match any code, and neither does the initial status of -1.
bool ChildResult::exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

uint64_t randomNetworkId() {
    std::random_device rd;
    // random_device yields 32 bits a call, so two calls fill the id. A fresh id per test also
    // gives each relay port its own socket path.
    return (static_cast<uint64_t>(rd()) << 32) | rd();
}

std::string findProgram(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

PreloadedChild::PreloadedChild(uint64_t networkId, const std::vector<std::string>& argv,
                               const std::vector<std::string>& extraEnv, const std::string& stdinPath,
                               const std::string& stdoutPath) {
    char id[17];
    std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(networkId));
    std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + KV_BIN_DIR + "/libkelvorin-intercept.so",
        std::string("KELVORIN_INTERCEPT_NETWORK=") + id,
        std::string("KELVORIN_INTERCEPT_RANGES=") + INTERCEPT_OWN_ADDRESS + "/24",
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
        std::string("HOME=") + (std::getenv("HOME") ? std::getenv("HOME") : "/"),
    };
    // An extra entry replaces the default of the same name.
    for (const std::string& e : extraEnv) {
        const std::string name = e.substr(0, e.find('=') + 1);
        for (std::string& d : env) {
            if (d.compare(0, name.size(), name) == 0) d.clear();
        }
    }
    env.erase(std::remove(env.begin(), env.end(), std::string()), env.end());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        if (!stdinPath.empty()) {
            const int in = open(stdinPath.c_str(), O_RDONLY);
            if (in < 0) _exit(126);
            dup2(in, 0);
        } else {
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
        }
        if (!stdoutPath.empty()) {
            const int o = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0) _exit(126);
            dup2(o, 1);
        } else {
            dup2(out[1], 1);
        }
        dup2(out[1], 2);
        std::vector<char*> args, envp;
        std::vector<std::string> a = argv;
        for (std::string& s : a) args.push_back(&s[0]);
        args.push_back(nullptr);
        for (std::string& s : env) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    output_ = out[0];
}

PreloadedChild::~PreloadedChild() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
}

bool PreloadedChild::running() {
    if (pid_ <= 0 || reaped_) return false;
    // With WNOHANG waitpid returns 0 while the child lives; once it returns the pid, status_ holds
    // the final status for wait().
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

ChildResult PreloadedChild::wait(int deadlineS) {
    ChildResult r;
    if (pid_ <= 0) {
        r.output = "(not started)";
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineS);
    for (;;) {
        pollfd p{output_, POLLIN, 0};
        poll(&p, 1, 50);
        char buf[1024];
        const ssize_t n = (p.revents & (POLLIN | POLLHUP)) ? read(output_, buf, sizeof(buf)) : -1;
        if (n > 0) r.output.append(buf, static_cast<size_t>(n));
        // Reads on while there is data, and looks at the exit and the deadline when a pass brings
        // none.
        if (n > 0) continue;
        if (!running()) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            r.output += "(killed after the deadline)";
            break;
        }
    }
    // The child may have written just before it ended, so what is left is taken now. The zero
    // timeout keeps a descendant that still holds the pipe open from blocking this.
    for (;;) {
        pollfd p{output_, POLLIN, 0};
        char buf[1024];
        if (poll(&p, 1, 0) != 1) break;
        const ssize_t n = read(output_, buf, sizeof(buf));
        if (n <= 0) break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    r.status = status_;
    return r;
}

}  // namespace kvtest
