#include "cli/Launcher.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/Banner.hpp"
#include "cli/IdentityTool.hpp"
#include "cli/PortArgument.hpp"
#include "cli/QueryTool.hpp"
#include "core/Utils.hpp"
#include "host/OsUtils.hpp"
#include "host/ServiceHost.hpp"
#include "netcon/StaticTlsReserve.hpp"
#include "netcon/UserSpacePort.hpp"

namespace kv {

namespace {

constexpr unsigned LAUNCHER_DEFAULT_PORT = 9993;
// Descriptors above stderr up to this one are closed at start-up.
constexpr int LAUNCHER_LAST_CLOSED_FD = 1023;

Service* createServiceHost(const std::string& homePath, unsigned port) {
    ServiceHost::setPortFactory(&makeUserSpacePort);
    return ServiceHost::create(homePath, port);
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

bool createHomePath(const std::string& homePath) {
    const std::vector<std::string> components = Utils::tokenize(homePath.c_str(), "/", nullptr, nullptr);
    std::string built = (!homePath.empty() && homePath[0] == '/') ? "/" : "";
    for (const std::string& c : components) {
        if (!built.empty() && built.back() != '/') built.push_back('/');
        built += c;
        if (c == "." || c == "..") continue;
        if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) return false;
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
                printServiceHelp(stdout, argv0);
                return 0;
            }
            homePath = arg;
            continue;
        }
        switch (arg[1]) {
            case 'U':
                skipPrivilegeCheck = true;
                break;
            case 'd':
                runAsDaemon = true;
                break;
            case 'p':
                port = parsePortArgument(arg + 2);
                if (port >= 65536) {
                    printServiceHelp(stdout, argv0);
                    return 1;
                }
                break;
            case 'v':
                std::printf("%d.%d.%d\n", PROGRAM_VERSION_MAJOR, PROGRAM_VERSION_MINOR, PROGRAM_VERSION_REVISION);
                return 0;
            case 'i':
                if (arg[2]) {
                    printServiceHelp(stdout, argv0);
                    return 0;
                }
                return runIdentityTool(argc, argv);
            case 'q':
                if (arg[2]) {
                    printServiceHelp(stdout, argv0);
                    return 0;
                }
                return runQueryTool(argc, argv);
            default:
                printServiceHelp(stdout, argv0);
                return 0;
        }
    }

    if (homePath.empty()) homePath = OsUtils::defaultHomePath();
    if (!createHomePath(homePath)) {
        std::fprintf(stderr, "%s: fatal error: home path does not exist, and could not create\n", argv0);
        return 1;
    }

    if (!skipPrivilegeCheck && ::getuid() != 0) {
        std::fprintf(stderr, "%s: must be run as root (uid 0)\n", argv0);
        return 1;
    }

    reserveStaticTlsForPorts(argv);
    if (runAsDaemon) {
        // Unflushed output would otherwise be written twice, once per process.
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::fprintf(stderr, "%s: could not fork\n", argv0);
            return 1;
        }
        if (pid > 0) return 0;
    }

    return runService(argv0, homePath, port, createServiceHost);
}

}  // namespace kv
