// exec, replaced so that connected sockets a program hands to the program
// it becomes (as servers hand a connection to a child) stay TCP sockets
// there, and UDP sockets stay UDP sockets: the records of descriptors that survive the exec travel in the
// environment, and the library of the new image takes them back before the
// program starts. Listeners do not travel: accepting needs their RPC
// connection, which closes on exec.
//
// exec runs between fork and exec and between vfork and exec, where the
// memory is the parent's and another of its threads may hold any lock: the
// records and the new environment are built on the stack, with no lock,
// no allocation and no formatting from the C library. A socket moved in the
// child (dup2 onto standard input, which a vfork child cannot note in the
// parent's table) is found by which open file it is.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/SocketAddress.hpp"
#include "netcon/intercept/Takeover.hpp"
#include "netcon/intercept/VirtualSocket.hpp"

extern char** environ;

using namespace kvi;

namespace {

constexpr char INHERIT_VARIABLE[] = "KELVORIN_INTERCEPT_INHERITED";
constexpr size_t INHERIT_NAME_LENGTH = sizeof(INHERIT_VARIABLE) - 1;
// An exec'ed program gets at most this many records back; more is not a
// program we know of.
constexpr size_t INHERIT_MAX_SOCKETS = 256;
// "fd:family:local address:local port:peer address:peer port[:d];" at
// most, an address in 8 hexadecimal digits (IPv4, as the 32 bits lie in
// memory) or 32 (IPv6, byte by byte); ":d" marks a datagram socket.
constexpr size_t INHERIT_RECORD_MAX = 96;
// Descriptors below this are looked at for sockets moved in the child.
constexpr int INHERIT_LOW_FDS = 64;
// An environment of more entries is passed on without the records: the
// copy is made on the stack.
constexpr size_t INHERIT_ENV_MAX = 4096;

using Exec = int (*)(const char*, char* const[], char* const[]);

// Found at load time, so that exec looks nothing up.
Exec realExecve = nullptr;
Exec realExecvpe = nullptr;

__attribute__((constructor)) void findExecs() {
    realExecve = reinterpret_cast<Exec>(dlsym(RTLD_NEXT, "execve"));
    realExecvpe = reinterpret_cast<Exec>(dlsym(RTLD_NEXT, "execvpe"));
}

// A connected socket that may travel, as exec sees it.
struct Candidate {
    dev_t device;
    ino_t inode;
    int family;
    int type;
    NetconRpcAddress local, peer;
};

// Text into a fixed buffer; what does not fit is cut.
struct Writer {
    char* at;
    char* end;
    void put(char c) {
        if (at < end) *at++ = c;
    }
    void put(const char* text) {
        while (*text) put(*text++);
    }
    void decimal(unsigned v) {
        char digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) put(digits[--n]);
    }
    void hex(unsigned v, int width) {
        for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 0xf]);
    }
};

void writeAddress(Writer& w, const NetconRpcAddress& a) {
    if (a.family == AF_INET6) {
        for (uint8_t byte : a.addr) w.hex(byte, 2);
    } else {
        uint32_t bits;
        std::memcpy(&bits, a.addr, 4);
        w.hex(bits, 8);
    }
    w.put(':');
    w.hex(a.port_be, 4);
}

void writeRecord(Writer& w, int fd, const Candidate& c) {
    if (w.at[-1] != '=') w.put(';');
    w.decimal(static_cast<unsigned>(fd));
    w.put(':');
    w.decimal(static_cast<unsigned>(c.family));
    w.put(':');
    writeAddress(w, c.local);
    w.put(':');
    writeAddress(w, c.peer);
    if (c.type == SOCK_DGRAM) w.put(":d");
}

// Travels through exec: a connected stream, or a datagram socket bound or
// connected.
bool travels(const VirtualSocket& s) {
    const SocketState state = s.state.load(std::memory_order_relaxed);
    if (s.type == SOCK_DGRAM) return state == SocketState::BOUND || state == SocketState::CONNECTED;
    return state == SocketState::CONNECTED || state == SocketState::ACCEPTED;
}

// The candidate fd is, if fd is open, survives the exec and is a socket.
const Candidate* travelling(int fd, const Candidate* c, size_t n) {
    const int flags = real().fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) return nullptr;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISSOCK(st.st_mode)) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        if (c[i].device == st.st_dev && c[i].inode == st.st_ino) return &c[i];
    }
    return nullptr;
}

// Writes the variable with the records of the connected sockets that
// outlive the exec; false when there are none.
bool writeRecords(Writer& w, Candidate* c, size_t capacity) {
    size_t n = 0;
    socketTable().forEachUnlocked([&](int, VirtualSocket* s) {
        if (n == capacity || !travels(*s)) return;
        c[n++] = Candidate{s->device.load(std::memory_order_relaxed), s->inode.load(std::memory_order_relaxed),
                           s->family, s->type, s->local, s->peer};
    });
    if (n == 0) return false;
    char* start = w.at;
    w.put(INHERIT_VARIABLE);
    w.put('=');
    size_t written = 0;
    for (int fd = 0; fd < INHERIT_LOW_FDS && written < capacity; ++fd) {
        if (const Candidate* t = travelling(fd, c, n)) {
            writeRecord(w, fd, *t);
            ++written;
        }
    }
    socketTable().forEachUnlocked([&](int fd, VirtualSocket*) {
        if (fd < INHERIT_LOW_FDS || written == capacity) return;
        if (const Candidate* t = travelling(fd, c, n)) {
            writeRecord(w, fd, *t);
            ++written;
        }
    });
    w.put('\0');
    if (written == 0 || w.at > w.end) w.at = start;
    return written > 0 && w.at != start;
}

int execWith(Exec call, const char* path, char* const argv[], char* const envp[]) {
    if (!call) {
        errno = ENOSYS;
        return -1;
    }
    size_t count = 0;
    bool stale = false;  // records of an earlier exec, never passed on
    for (; envp && envp[count]; ++count) {
        stale = stale || (std::strncmp(envp[count], INHERIT_VARIABLE, INHERIT_NAME_LENGTH) == 0 &&
                          envp[count][INHERIT_NAME_LENGTH] == '=');
    }
    if (count > INHERIT_ENV_MAX || (socketTable().empty() && !stale)) return call(path, argv, envp);
    const int e = errno;
    Candidate candidates[INHERIT_MAX_SOCKETS];
    char text[INHERIT_NAME_LENGTH + 1 + INHERIT_MAX_SOCKETS * INHERIT_RECORD_MAX];
    char* env[count + 2];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (std::strncmp(envp[i], INHERIT_VARIABLE, INHERIT_NAME_LENGTH) == 0 && envp[i][INHERIT_NAME_LENGTH] == '=') {
            continue;
        }
        env[n++] = envp[i];
    }
    Writer w{text, text + sizeof(text)};
    if (writeRecords(w, candidates, INHERIT_MAX_SOCKETS)) env[n++] = text;
    env[n] = nullptr;
    errno = e;
    return call(path, argv, env);
}

// The variadic forms: the number of arguments, then the vector.
size_t countArguments(va_list ap) {
    size_t n = 1;
    while (va_arg(ap, char*)) ++n;
    return n;
}

void gather(char** args, const char* first, va_list ap) {
    size_t n = 0;
    args[n++] = const_cast<char*>(first);
    while (char* a = va_arg(ap, char*)) args[n++] = a;
    args[n] = nullptr;
}

// An address as writeAddress wrote it, in hexadecimal: 8 digits for IPv4,
// 32 for IPv6; then its port. False for anything else.
bool readAddress(const char* addressText, const char* portText, NetconRpcAddress& out) {
    std::memset(&out, 0, sizeof(out));
    const size_t digits = std::strlen(addressText);
    if (std::strspn(addressText, "0123456789abcdefABCDEF") != digits) return false;
    if (digits == 8) {
        const uint32_t bits = static_cast<uint32_t>(std::strtoul(addressText, nullptr, 16));
        out.family = AF_INET;
        std::memcpy(out.addr, &bits, 4);
    } else if (digits == 32) {
        out.family = AF_INET6;
        for (size_t i = 0; i < 16; ++i) {
            const char byte[3] = {addressText[2 * i], addressText[2 * i + 1], 0};
            out.addr[i] = static_cast<uint8_t>(std::strtoul(byte, nullptr, 16));
        }
    } else {
        return false;
    }
    const size_t portDigits = std::strlen(portText);
    if (portDigits == 0 || portDigits > 4 || std::strspn(portText, "0123456789abcdefABCDEF") != portDigits) return false;
    out.port_be = static_cast<uint16_t>(std::strtoul(portText, nullptr, 16));
    return true;
}

// Takes back the records of the program this one was exec'ed from. Each
// must still name a Unix socket of its kind (stream, or sequenced packets
// for a datagram socket): a descriptor closed or replaced in between is
// left alone.
__attribute__((constructor)) void takeInheritedRecords() {
    const char* text = std::getenv(INHERIT_VARIABLE);
    if (!text) return;
    std::string copy = text;
    unsetenv(INHERIT_VARIABLE);
    char* save = nullptr;
    for (char* entry = strtok_r(&copy[0], ";", &save); entry; entry = strtok_r(nullptr, ";", &save)) {
        const char* field[8] = {};
        size_t fields = 0;
        char* fieldSave = nullptr;
        for (char* f = strtok_r(entry, ":", &fieldSave); f && fields < 8; f = strtok_r(nullptr, ":", &fieldSave)) {
            field[fields++] = f;
        }
        if (fields != 6 && !(fields == 7 && std::strcmp(field[6], "d") == 0)) continue;
        const int kind = fields == 7 ? SOCK_DGRAM : SOCK_STREAM;
        char* end = nullptr;
        const long fd = std::strtol(field[0], &end, 10);
        const long family = std::strtol(field[1], nullptr, 10);
        NetconRpcAddress local, peer;
        if (*end || fd < 0 || fd >= SocketTable::FD_LIMIT || (family != AF_INET && family != AF_INET6) ||
            !readAddress(field[2], field[3], local) || !readAddress(field[4], field[5], peer)) {
            continue;
        }
        int domain = 0, type = 0;
        socklen_t len = sizeof(domain);
        const int at = static_cast<int>(fd);
        if (real().getsockopt(at, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0 || domain != AF_UNIX) continue;
        len = sizeof(type);
        if (real().getsockopt(at, SOL_SOCKET, SO_TYPE, &type, &len) < 0 ||
            type != (kind == SOCK_DGRAM ? SOCK_SEQPACKET : SOCK_STREAM)) {
            continue;
        }
        SocketRef s = newSocket(kind);
        if (!s) return;
        // A datagram socket with no peer is only bound.
        const bool unconnected = kind == SOCK_DGRAM && isWildcard(peer) && peer.port_be == 0;
        s->state = unconnected ? SocketState::BOUND : SocketState::CONNECTED;
        if (unconnected) peer.family = AF_UNSPEC;
        s->connectReported = true;
        s->portFd = at;
        noteIdentity(at, *s);
        s->family = static_cast<int>(family);
        s->local = local;
        s->peer = peer;
        socketTable().put(at, s);
    }
}

}  // namespace

extern "C" {

KVI_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
    return execWith(realExecve, path, argv, envp);
}

KVI_EXPORT int execv(const char* path, char* const argv[]) { return execWith(realExecve, path, argv, environ); }

KVI_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
    return execWith(realExecvpe, file, argv, envp);
}

KVI_EXPORT int execvp(const char* file, char* const argv[]) { return execWith(realExecvpe, file, argv, environ); }

// The list forms count their arguments first: the vector is on the stack.
#define KVI_LIST_EXEC(call, name, first, envp_from_list)          \
    va_list ap;                                                   \
    va_start(ap, first);                                          \
    const size_t count = countArguments(ap);                      \
    va_end(ap);                                                   \
    char* args[count + 1];                                        \
    va_start(ap, first);                                          \
    gather(args, first, ap);                                      \
    char* const* envp = environ;                                  \
    if (envp_from_list) envp = va_arg(ap, char* const*);          \
    va_end(ap);                                                   \
    return execWith(call, name, args, envp)

KVI_EXPORT int execl(const char* path, const char* arg, ...) { KVI_LIST_EXEC(realExecve, path, arg, false); }

KVI_EXPORT int execlp(const char* file, const char* arg, ...) { KVI_LIST_EXEC(realExecvpe, file, arg, false); }

KVI_EXPORT int execle(const char* path, const char* arg, ...) { KVI_LIST_EXEC(realExecve, path, arg, true); }

}  // extern "C"
