// Starting programs with the intercept library preloaded and collecting
// them under a deadline, for the intercept tests.
#ifndef KV_TESTS_NETCON_INTERCEPTHARNESS_HPP
#define KV_TESTS_NETCON_INTERCEPTHARNESS_HPP

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// The network the preloaded programs believe they are on: this node is
// 10.99.0.1 in 10.99.0.0/24.
constexpr const char* INTERCEPT_OWN_ADDRESS = "10.99.0.1";
constexpr const char* INTERCEPT_PEER_ADDRESS = "10.99.0.2";

struct ChildResult {
    int status = -1;
    std::string output;  // standard error, and standard output unless redirected
    bool exitedWith(int code) const;
};

// A process started with the library preloaded. Its stderr (and stdout,
// unless stdoutPath names a file) is collected by wait().
class PreloadedChild {
public:
    // env: extra "NAME=value" entries, each replacing a default of its name;
    // stdinPath/stdoutPath: files for standard input and output, or empty.
    PreloadedChild(uint64_t networkId, const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   const std::string& stdinPath = "", const std::string& stdoutPath = "");
    ~PreloadedChild();
    PreloadedChild(const PreloadedChild&) = delete;
    PreloadedChild& operator=(const PreloadedChild&) = delete;

    // Waits up to deadlineS seconds, then kills the process.
    ChildResult wait(int deadlineS);
    bool running();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

uint64_t randomNetworkId();

// The first of a program's path entries that is executable, or empty.
std::string findProgram(const std::string& name);

}  // namespace kvtest

#endif
