// exec, replaced so that connected sockets a program hands to the program
// it becomes (as servers hand a connection to a child) stay TCP sockets
// there: the records of descriptors that survive the exec travel in the
// environment, and the library of the new image takes them back before the
// program starts. Listeners do not travel: accepting needs their RPC
// connection, which closes on exec.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/Takeover.hpp"
#include "netcon/intercept/VirtualSocket.hpp"

extern char** environ;

using namespace kvi;

namespace {

constexpr const char* INHERIT_VARIABLE = "KELVORIN_INTERCEPT_INHERITED";
constexpr size_t INHERIT_NAME_LENGTH = 28;  // strlen(INHERIT_VARIABLE)
// An exec'ed program gets at most this many records back; more is not a
// program we know of.
constexpr size_t INHERIT_MAX_SOCKETS = 256;

using Exec = int (*)(const char*, char* const[], char* const[]);

// "fd:family:local address:local port:peer address:peer port;..." in
// network byte order, hexadecimal, for the connected sockets that outlive
// the exec.
std::string inheritedRecords() {
    std::string out;
    size_t count = 0;
    for (const auto& [fd, s] : socketTable().snapshot()) {
        const int fdFlags = real().fcntl(fd, F_GETFD);
        if (fdFlags < 0 || (fdFlags & FD_CLOEXEC) || count == INHERIT_MAX_SOCKETS) continue;
        std::lock_guard<std::mutex> g(s->lock);
        if (s->state != SocketState::CONNECTED && s->state != SocketState::ACCEPTED) continue;
        char entry[80];
        std::snprintf(entry, sizeof(entry), "%s%d:%d:%08x:%04x:%08x:%04x", out.empty() ? "" : ";", fd, s->family,
                      s->local.sin_addr.s_addr, s->local.sin_port, s->peer.sin_addr.s_addr, s->peer.sin_port);
        out += entry;
        ++count;
    }
    return out;
}

// envp without any earlier records, with the current ones.
std::vector<char*> withRecords(char* const envp[], std::string& storage) {
    std::vector<char*> out;
    for (size_t i = 0; envp && envp[i]; ++i) {
        if (std::strncmp(envp[i], INHERIT_VARIABLE, INHERIT_NAME_LENGTH) == 0 && envp[i][INHERIT_NAME_LENGTH] == '=') {
            continue;
        }
        out.push_back(envp[i]);
    }
    const std::string records = inheritedRecords();
    if (!records.empty()) {
        storage = std::string(INHERIT_VARIABLE) + "=" + records;
        out.push_back(&storage[0]);
    }
    out.push_back(nullptr);
    return out;
}

Exec realExec(const char* name) { return reinterpret_cast<Exec>(dlsym(RTLD_NEXT, name)); }

int execWith(const char* name, const char* path, char* const argv[], char* const envp[]) {
    static const Exec execve = realExec("execve");
    static const Exec execvpe = realExec("execvpe");
    const Exec call = std::strcmp(name, "execvpe") == 0 ? execvpe : execve;
    if (!call) {
        errno = ENOSYS;
        return -1;
    }
    std::string storage;
    std::vector<char*> env = withRecords(envp, storage);
    return call(path, argv, env.data());
}

// The variadic forms, gathered into an argument vector.
std::vector<char*> gather(const char* first, va_list ap) {
    std::vector<char*> args{const_cast<char*>(first)};
    while (char* a = va_arg(ap, char*)) args.push_back(a);
    args.push_back(nullptr);
    return args;
}

// Takes back the records of the program this one was exec'ed from. Each
// must still name a Unix stream socket: a descriptor closed or replaced in
// between is left alone.
__attribute__((constructor)) void takeInheritedRecords() {
    const char* text = std::getenv(INHERIT_VARIABLE);
    if (!text) return;
    std::string copy = text;
    unsetenv(INHERIT_VARIABLE);
    char* save = nullptr;
    for (char* entry = strtok_r(&copy[0], ";", &save); entry; entry = strtok_r(nullptr, ";", &save)) {
        int fd, family;
        unsigned localAddress, localPort, peerAddress, peerPort;
        if (std::sscanf(entry, "%d:%d:%x:%x:%x:%x", &fd, &family, &localAddress, &localPort, &peerAddress,
                        &peerPort) != 6 ||
            fd < 0 || (family != AF_INET && family != AF_INET6)) {
            continue;
        }
        int domain = 0, type = 0;
        socklen_t len = sizeof(domain);
        if (real().getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0 || domain != AF_UNIX) continue;
        len = sizeof(type);
        if (real().getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_STREAM) continue;
        auto s = std::make_shared<VirtualSocket>();
        s->state = SocketState::CONNECTED;
        s->connectReported = true;
        s->portFd = fd;
        noteIdentity(fd, *s);
        s->family = family;
        s->local.sin_family = AF_INET;
        s->local.sin_addr.s_addr = localAddress;
        s->local.sin_port = static_cast<in_port_t>(localPort);
        s->peer.sin_family = AF_INET;
        s->peer.sin_addr.s_addr = peerAddress;
        s->peer.sin_port = static_cast<in_port_t>(peerPort);
        socketTable().put(fd, s);
    }
}

}  // namespace

extern "C" {

KVI_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
    return execWith("execve", path, argv, envp);
}

KVI_EXPORT int execv(const char* path, char* const argv[]) { return execWith("execve", path, argv, environ); }

KVI_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
    return execWith("execvpe", file, argv, envp);
}

KVI_EXPORT int execvp(const char* file, char* const argv[]) { return execWith("execvpe", file, argv, environ); }

KVI_EXPORT int execl(const char* path, const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    std::vector<char*> args = gather(arg, ap);
    va_end(ap);
    return execWith("execve", path, args.data(), environ);
}

KVI_EXPORT int execlp(const char* file, const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    std::vector<char*> args = gather(arg, ap);
    va_end(ap);
    return execWith("execvpe", file, args.data(), environ);
}

KVI_EXPORT int execle(const char* path, const char* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    std::vector<char*> args = gather(arg, ap);
    char* const* envp = va_arg(ap, char* const*);
    va_end(ap);
    return execWith("execve", path, args.data(), envp);
}

}  // extern "C"
