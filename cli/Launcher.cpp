#include "cli/Launcher.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/Banner.hpp"
#include "cli/DaemonWait.hpp"
#include "cli/HomeGuard.hpp"
#include "cli/IdentityTool.hpp"
#include "cli/PortArgument.hpp"
#include "cli/QueryTool.hpp"
#include "core/Utils.hpp"
#include "host/Log.hpp"
#include "host/OsUtils.hpp"
#include "host/ServiceHost.hpp"
#include "netcon/NetworkPortFactory.hpp"
#include "netcon/StaticTlsReserve.hpp"

namespace kv {

namespace {

constexpr unsigned LAUNCHER_DEFAULT_PORT = 9993;
// Descriptors above stderr up to this one are closed at start-up.
constexpr int LAUNCHER_LAST_CLOSED_FD = 1023;
// A switch or word that was not understood; a bad value is status 1.
constexpr int LAUNCHER_STATUS_NOT_UNDERSTOOD = 2;

int refuseUnknownSwitch(const char* argv0, const char* arg) {
    std::fprintf(stderr, "%s: unknown switch %s; see %s -h\n", argv0, arg, argv0);
    return LAUNCHER_STATUS_NOT_UNDERSTOOD;
}

// `text` null: "-p" was the last word.
int refusePort(const char* argv0, const char* text) {
    if (text)
        std::fprintf(stderr, "%s: bad port \"%s\": give a number from 0 to 65535 (0 for a random port)\n", argv0,
                     text);
    else
        std::fprintf(stderr, "%s: -p needs a port: a number from 0 to 65535 (0 for a random port)\n", argv0);
    return 1;
}

// Matches ServiceFactory, so runService calls it for each service it starts. The port factory is
// set before create, so it is in place when the host is built.
Service* createServiceHost(const std::string& homePath, unsigned port) {
    ServiceHost::setPortFactory(&makeNetworkPort);
    return ServiceHost::create(homePath, port);
}

// A level that cannot be used is only reported and the start goes on. It runs before any fork, so
// the daemon's child inherits the level and the syslog choice.
void configureLog(const char* argv0, const std::string& homePath, bool toSyslog) {
    std::string problem;
    Log::setLevel(Log::configuredLevel(homePath, problem));
    if (!problem.empty()) std::fprintf(stderr, "%s: %s; logging at the default level\n", argv0, problem.c_str());
    if (toSyslog) Log::openSyslog("kelvorin-one");
}

// The daemon's standard output and error once it serves: this file in the
// home (appended, owner only), or /dev/null when it cannot be opened.
constexpr const char* DAEMON_LOG_FILE = "kelvorin-one.log";

void redirect(int fd, const char* path, int flags) {
    const int opened = ::open(path, flags | O_CLOEXEC, 0600);
    const int target = opened >= 0 ? opened : ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (target < 0) return;
    ::dup2(target, fd);
    ::close(target);
}

// The parent stays until the child is serving or has failed, and ends with
// that outcome, so "-d" in a script or unit reports a failed start. The
// child leaves the caller's session and working directory at once, and its
// terminal once it serves: until then a failed start is still reported on
// the caller's standard error. `homePath` is absolute here.
int runAsDaemonProcess(const char* argv0, const std::string& homePath, unsigned port) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "%s: could not fork\n", argv0);
        return 1;
    }
    // Unflushed output would otherwise be written twice, once per process.
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string logPath = homePath + "/" + DAEMON_LOG_FILE;
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "%s: could not fork\n", argv0);
        return 1;
    }
    if (pid > 0) {
        ::close(ready[1]);
        const int status = waitForDaemon(argv0, pid, ready[0]);
        if (status == 0)
            std::printf("%s: serving in the background as pid %ld; its log goes to %s and to syslog\n", argv0,
                        long(pid), logPath.c_str());
        return status;
    }
    ::close(ready[0]);
    ::setsid();
    (void)!::chdir("/");  // "/" is there; the home is absolute
    redirect(0, "/dev/null", O_RDONLY);
    const int readyFd = ready[1];
    return runService(argv0, homePath, port, createServiceHost, stderr, [readyFd, logPath]() {
        std::fflush(stdout);
        std::fflush(stderr);
        redirect(1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND);
        ::dup2(1, 2);
        const char byte = DAEMON_READY_BYTE;
        (void)!::write(readyFd, &byte, 1);
    });
}

}  // namespace

void printServiceHelp(FILE* out, const char* argv0) {
    printBanner(out);
    std::fprintf(out, "Usage: %s [-switches] [home directory]\n\n", argv0);
    std::fprintf(out, "Available switches:\n");
    std::fprintf(out, "  -h                - Display this help\n");
    std::fprintf(out, "  -v                - Show version\n");
    std::fprintf(out, "  -U                - Run as unprivileged user (skip privilege check)\n");
    std::fprintf(out, "  -p<port>          - Port for UDP and TCP/HTTP (default: 9993, 0 for random)\n");
    std::fprintf(out, "  -d                - Fork and run as daemon (Unix-ish OSes)\n");
    std::fprintf(out, "  -i                - Generate and manage identities (kelvorin-idtool)\n");
    std::fprintf(out, "  -q                - Query API (kelvorin-cli)\n");
}

bool createHomePath(const std::string& homePath, std::string* failedPath, int* failedErrno) {
    const std::vector<std::string> components = Utils::tokenize(homePath.c_str(), "/", nullptr, nullptr);
    std::string built = (!homePath.empty() && homePath[0] == '/') ? "/" : "";
    for (const std::string& c : components) {
        // Splitting loses the leading slash, so it is put back first and not doubled here:
        // "/a/../b" creates "/a", passes "/a/.." without a mkdir, then creates "/a/../b".
        if (!built.empty() && built.back() != '/') built.push_back('/');
        built += c;
        if (c == "." || c == "..") continue;
        if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
            if (failedPath) *failedPath = built;
            if (failedErrno) *failedErrno = errno;
            return false;
        }
    }
    return true;
}

int launcherMain(int argc, char** argv) {
    installLauncherSignalHandlers();
    for (int fd = 3; fd <= LAUNCHER_LAST_CLOSED_FD; ++fd) ::close(fd);

    const char* argv0 = (argc > 0 && argv[0]) ? argv[0] : "kelvorin-one";
    if (std::strstr(argv0, "kelvorin-idtool") || std::strstr(argv0, "KELVORIN-IDTOOL"))
        return runIdentityTool(argc, argv);
    if (std::strstr(argv0, "kelvorin-cli") || std::strstr(argv0, "KELVORIN-CLI"))
        return runQueryTool(argc, argv);

    std::string homePath;
    unsigned port = LAUNCHER_DEFAULT_PORT;
    bool skipPrivilegeCheck = false;
    bool runAsDaemon = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            if (!homePath.empty()) {
                std::fprintf(stderr, "%s: two home directories given (%s and %s); see %s -h\n", argv0,
                             homePath.c_str(), arg, argv0);
                return LAUNCHER_STATUS_NOT_UNDERSTOOD;
            }
            homePath = arg;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0) arg = "-h";
        if (std::strcmp(arg, "--version") == 0) arg = "-v";
        switch (arg[1]) {
            case 'U':
            case 'd':
                if (arg[2]) return refuseUnknownSwitch(argv0, arg);
                (arg[1] == 'U' ? skipPrivilegeCheck : runAsDaemon) = true;
                break;
            case 'p': {
                const char* text = arg + 2;
                if (!*text) {
                    if (i + 1 >= argc) return refusePort(argv0, nullptr);
                    text = argv[++i];
                }
                if (!readPortText(text, port)) return refusePort(argv0, text);
                break;
            }
            case 'v':
                std::printf("%d.%d.%d\n", NODE_VERSION_MAJOR, NODE_VERSION_MINOR, NODE_VERSION_REVISION);
                return 0;
            case 'h':
                printServiceHelp(stdout, argv0);
                return 0;
            case 'i':
            case 'q':
                if (arg[2]) return refuseUnknownSwitch(argv0, arg);
                return arg[1] == 'i' ? runIdentityTool(argc, argv) : runQueryTool(argc, argv);
            default:
                return refuseUnknownSwitch(argv0, arg);
        }
    }

    if (homePath.empty()) homePath = OsUtils::defaultHomePath();
    std::string failedPath;
    int failedErrno = 0;
    if (!createHomePath(homePath, &failedPath, &failedErrno)) {
        std::fprintf(stderr, "%s: fatal error: home path does not exist, and could not create\n", argv0);
        std::fprintf(stderr, "%s: cannot create %s: %s\n", argv0, failedPath.c_str(), std::strerror(failedErrno));
        return 1;
    }

    if (!skipPrivilegeCheck && ::getuid() != 0) {
        std::fprintf(stderr, "%s: must be run as root (uid 0)\n", argv0);
        std::fprintf(stderr, "%s: to run as this user, add -U and give a home directory you can write, e.g. %s -U %s\n",
                     argv0, argv0, "$HOME/.kelvorin-one");
        return 1;
    }

    // First: it may start the program again, and nothing before it has
    // changed the home.
    reserveStaticTlsForPorts(argv);
    // After starting again through /proc/self/exe the process is named
    // "exe"; ps, pgrep and the kernel's messages should name the program.
    const char* slash = std::strrchr(argv0, '/');
    ::prctl(PR_SET_NAME, slash ? slash + 1 : argv0, 0, 0, 0);
    if (runAsDaemon) {
        // The daemon leaves the working directory: a relative home would
        // no longer name the same place.
        char absolute[PATH_MAX];
        if (::realpath(homePath.c_str(), absolute)) homePath = absolute;
    }
    if (!setDamagedIdentityAside(argv0, homePath, stderr)) return 1;
    configureLog(argv0, homePath, runAsDaemon);
    if (runAsDaemon) return runAsDaemonProcess(argv0, homePath, port);
    return runService(argv0, homePath, port, createServiceHost);
}

}  // namespace kv
