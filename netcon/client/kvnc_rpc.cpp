// The RPC requests and replies, one at a time, on a caller's RPC connection.
// Only libc: no exceptions, no allocation, no C++ runtime, so the object can
// go into a preloaded library.
#include "netcon/client/kvnc_client.h"
#include "netcon/client/kvnc_request.h"
#include "netcon/client/kvnc_wait.h"

#include "netcon/NetconRpcProtocol.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace kvnc {

// The port tells repeated requests apart by this counter; it only has to
// differ between consecutive calls of one process, so relaxed suffices.
int32_t nextRpcCount() {
    static int32_t counter = 0;
    return __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
}

void fillHeader(NetconRpcHeader* h, int8_t command) {
    memset(h, 0, sizeof(*h));
    h->pid = static_cast<int32_t>(getpid());
    h->tid = static_cast<int32_t>(syscall(SYS_gettid));
    h->rpc_count = nextRpcCount();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    snprintf(h->timestamp, sizeof(h->timestamp), "%lld.%03ld",
             static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000000L);
    h->command = command;
}

// A request goes out in one send: a Unix stream socket takes one this
// small whole or not at all. A send cut short anyway is EIO; the port keeps
// such a start and waits for the rest, so whatever this connection carries
// next would be read as that rest.
int sendRequest(int rpc_fd, const void* msg, size_t size) {
    for (;;) {
        ssize_t n = send(rpc_fd, msg, size, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size)) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n >= 0) errno = EIO;
        return -1;
    }
}

// Exactly `size` bytes before the deadline; the port closing first is
// ECONNRESET.
int recvExact(int fd, void* buf, size_t size, const kvnc::Deadline& deadline) {
    size_t got = 0;
    while (got < size) {
        if (kvnc::waitReadable(fd, deadline) < 0) return -1;
        ssize_t n = recv(fd, static_cast<char*>(buf) + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            errno = ECONNRESET;
            return -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            return -1;
        }
    }
    return 0;
}

// A return value: the port's value, with its errno when negative. An errno
// that is no errno (0 or below) would be meaningless to the caller: EIO.
int recvRetval(int rpc_fd, const kvnc::Deadline& deadline) {
    NetconRpcRetval r;
    if (recvExact(rpc_fd, &r, sizeof(r), deadline) < 0) return -1;
    if (r.tag != RPC_RETVAL) {
        errno = EPROTO;
        return -1;
    }
    if (r.retval < 0) {
        errno = r.err > 0 ? r.err : EIO;
        return -1;
    }
    return r.retval;
}

// A passed descriptor: the byte 0 with one SCM_RIGHTS descriptor. The byte
// without a descriptor announces a failure, whose return value follows.
int recvDescriptor(int rpc_fd, const kvnc::Deadline& deadline) {
    for (;;) {
        if (kvnc::waitReadable(rpc_fd, deadline) < 0) return -1;
        char byte = 1;
        struct iovec iov = {&byte, 1};
        union {
            char buf[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
        } control;
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);
        ssize_t n = recvmsg(rpc_fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        int fd = -1;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                // More than one descriptor is not this protocol; keep the first, close the rest.
                size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                int* fds = reinterpret_cast<int*>(CMSG_DATA(c));
                for (size_t i = 0; i < count; ++i) {
                    int one;
                    memcpy(&one, fds + i, sizeof(one));
                    if (fd < 0) fd = one; else close(one);
                }
            }
        }
        if (byte != NETCON_RPC_FD_BYTE || (msg.msg_flags & MSG_CTRUNC) != 0) {
            if (fd >= 0) close(fd);
            errno = EPROTO;
            return -1;
        }
        if (fd >= 0) return fd;
        int rv = recvRetval(rpc_fd, deadline);
        if (rv >= 0) errno = EPROTO;  // a failure announced, then a success: not the protocol
        return -1;
    }
}

void fillAddress(NetconRpcSockAddr* out, const struct sockaddr_in* in) {
    memset(out, 0, sizeof(*out));
    out->family = AF_INET;
    out->port_be = in->sin_port;
    memcpy(out->addr, &in->sin_addr.s_addr, 4);
}

int addressRequest(int rpc_fd, int8_t command, int fd, const struct sockaddr_in* addr, int timeout_ms) {
    if (addr == nullptr || addr->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    NetconRpcAddrMsg m;
    memset(&m, 0, sizeof(m));
    fillHeader(&m.h, command);
    m.p.fd = fd;
    fillAddress(&m.p.addr, addr);
    kvnc::Deadline deadline(timeout_ms);
    if (sendRequest(rpc_fd, &m, sizeof(m)) < 0) return -1;
    return recvRetval(rpc_fd, deadline) < 0 ? -1 : 0;
}

int fdRequest(int rpc_fd, int8_t command, int fd) {
    NetconRpcFdMsg m;
    fillHeader(&m.h, command);
    m.p.fd = fd;
    return sendRequest(rpc_fd, &m, sizeof(m));
}

// Names for accepted connections. The port tells the connections on one RPC
// connection apart by the number each was mapped under, and keeps one the
// program has closed until it has sent what was written into it. Descriptor
// numbers come back at once after a close, and the processes a server forks
// share its listener's RPC connection and pick the same numbers; a name
// that met a draining connection, or a sibling's live one, made the port
// end that connection early. So each accepted connection gets the next
// value of a counter in a shared page, which every process forked after the
// first listen shares, above every descriptor number a process can hold.
constexpr int32_t ACCEPT_NAME_BASE = 0x40000000;
constexpr size_t ACCEPT_COUNTER_PAGE = 4096;
// The shared page, made once (CAS) and never unmapped; acquire/release so
// that a thread that sees the pointer sees the mapping.
uint32_t* acceptCounterPage = nullptr;
// Used only when no page could be mapped: unique within the process.
uint32_t localAcceptCounter = 0;

uint32_t* acceptCounter() {
    uint32_t* page = __atomic_load_n(&acceptCounterPage, __ATOMIC_ACQUIRE);
    if (page != nullptr) return page;
    void* made = mmap(nullptr, ACCEPT_COUNTER_PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (made == MAP_FAILED) return nullptr;
    uint32_t* expected = nullptr;
    if (!__atomic_compare_exchange_n(&acceptCounterPage, &expected, static_cast<uint32_t*>(made), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        munmap(made, ACCEPT_COUNTER_PAGE);
        return expected;
    }
    return static_cast<uint32_t*>(made);
}

// Only distinctness matters, so relaxed suffices.
int32_t nextAcceptName() {
    uint32_t n;
    if (uint32_t* counter = acceptCounter()) {
        n = __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
    } else {
        n = (static_cast<uint32_t>(getpid()) << 16) ^ __atomic_add_fetch(&localAcceptCounter, 1, __ATOMIC_RELAXED);
    }
    return ACCEPT_NAME_BASE | static_cast<int32_t>(n & 0x3fffffff);
}

// A received descriptor, announced to the port under `name`; closed if that
// fails.
int mappedAs(int rpc_fd, int fd, int32_t name) {
    if (fd < 0) return -1;
    if (fdRequest(rpc_fd, RPC_MAP, name) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// A received descriptor, announced to the port under its own number.
int mapped(int rpc_fd, int fd) { return fd < 0 ? -1 : mappedAs(rpc_fd, fd, fd); }

int acceptNamed(int rpc_fd, int listen_fd, int timeout_ms, int32_t* name) {
    Deadline deadline(timeout_ms);
    for (;;) {
        if (waitReadable(listen_fd, deadline) < 0) return -1;
        char signal = 0;
        ssize_t n = recv(listen_fd, &signal, 1, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (n == 0) {
            // The port dropped the listener (the network was left, or it
            // closed it): nothing more will arrive.
            errno = ECONNABORTED;
            return -1;
        }
        if (signal != NETCON_RPC_SIGNAL_BYTE) {
            errno = EPROTO;
            return -1;
        }
        break;
    }
    const int32_t given = nextAcceptName();
    if (name != nullptr) *name = given;
    return mappedAs(rpc_fd, recvDescriptor(rpc_fd, deadline), given);
}

int names(int rpc_fd, int32_t name, NetconRpcAddress* local, NetconRpcAddress* peer, const Deadline& deadline) {
    if (fdRequest(rpc_fd, RPC_NAMES, name) < 0) return -1;
    NetconRpcNamesReply r;
    if (recvExact(rpc_fd, &r, sizeof(r), deadline) < 0) return -1;
    if (r.tag != RPC_NAMES_REPLY) {
        errno = EPROTO;
        return -1;
    }
    if (r.err != 0) {
        errno = r.err > 0 ? r.err : EIO;
        return -1;
    }
    if (local != nullptr) memcpy(local, &r.local, sizeof(r.local));
    if (peer != nullptr) memcpy(peer, &r.peer, sizeof(r.peer));
    return 0;
}

}  // namespace kvnc

using namespace kvnc;

extern "C" {

int kvnc_rpc_path(uint64_t network_id, char* buf, size_t size) {
    // The launcher passes on the path the service named for its network
    // (in the service's home when another user holds the shared one).
    const char* given = getenv(NETCON_RPC_PATH_VARIABLE);
    const char* network = getenv("KELVORIN_INTERCEPT_NETWORK");
    int n;
    if (given != nullptr && given[0] == '/' && network != nullptr &&
        strtoull(network, nullptr, 16) == network_id) {
        n = snprintf(buf, size, "%s", given);
    } else {
        n = snprintf(buf, size, NETCON_RPC_PATH_FORMAT, static_cast<unsigned long long>(network_id));
    }
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return n;
}

int kvnc_rpc_open(const char* path) {
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(sa.sun_path, path, len);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int kvnc_rpc_map(int rpc_fd, int fd) { return fdRequest(rpc_fd, RPC_MAP, fd); }

int kvnc_rpc_socket(int rpc_fd, int timeout_ms) {
    NetconRpcSocketMsg m;
    fillHeader(&m.h, RPC_SOCKET);
    kvnc::Deadline deadline(timeout_ms);
    if (sendRequest(rpc_fd, &m, sizeof(m)) < 0) {
        if (errno != EPIPE) return -1;
        // A port that refuses a new connection (its user holds too many
        // descriptors) answers this request before it closes; that answer
        // says why, where the closed socket alone would not.
        kvnc::Deadline queued(0);
        int fd = recvDescriptor(rpc_fd, queued);
        if (fd >= 0) {
            close(fd);
            errno = EPROTO;
        } else if (errno == ECONNRESET || errno == ETIMEDOUT) {
            errno = EPIPE;
        }
        return -1;
    }
    return mapped(rpc_fd, recvDescriptor(rpc_fd, deadline));
}

int kvnc_rpc_connect(int rpc_fd, int fd, const struct sockaddr_in* to, int timeout_ms) {
    return addressRequest(rpc_fd, RPC_CONNECT, fd, to, timeout_ms);
}

int kvnc_rpc_bind(int rpc_fd, int fd, const struct sockaddr_in* at, int timeout_ms) {
    return addressRequest(rpc_fd, RPC_BIND, fd, at, timeout_ms);
}

int kvnc_rpc_listen(int rpc_fd, int fd, int backlog, int timeout_ms) {
    // Before the server forks its workers, so that they share the names.
    acceptCounter();
    NetconRpcListenMsg m;
    memset(&m, 0, sizeof(m));
    fillHeader(&m.h, RPC_LISTEN);
    m.p.fd = fd;
    m.p.backlog = backlog;
    kvnc::Deadline deadline(timeout_ms);
    if (sendRequest(rpc_fd, &m, sizeof(m)) < 0) return -1;
    return recvRetval(rpc_fd, deadline) < 0 ? -1 : 0;
}

int kvnc_rpc_retval(int rpc_fd, int timeout_ms) {
    kvnc::Deadline deadline(timeout_ms);
    return recvRetval(rpc_fd, deadline);
}

int kvnc_rpc_map_request(int rpc_fd, int fd, int timeout_ms) {
    kvnc::Deadline deadline(timeout_ms);
    if (fdRequest(rpc_fd, RPC_MAP_REQ, fd) < 0) return -1;
    int rv = recvRetval(rpc_fd, deadline);
    if (rv < 0) return -1;
    return rv == 1 ? 1 : 0;
}

int kvnc_rpc_accept(int rpc_fd, int listen_fd, int timeout_ms) {
    return acceptNamed(rpc_fd, listen_fd, timeout_ms, nullptr);
}

int kvnc_rpc_accept_named(int rpc_fd, int listen_fd, int timeout_ms, int32_t* name) {
    return acceptNamed(rpc_fd, listen_fd, timeout_ms, name);
}

int kvnc_rpc_socket_ex(int rpc_fd, int family, int type, int timeout_ms) {
    kvnc::Deadline deadline(timeout_ms);
    return socketEx(rpc_fd, family, type, deadline);
}

int kvnc_rpc_connect_ex(int rpc_fd, int fd, const struct NetconRpcAddress* to, int timeout_ms) {
    if (to == nullptr) {
        errno = EFAULT;
        return -1;
    }
    kvnc::Deadline deadline(timeout_ms);
    return addressEx(rpc_fd, RPC_CONNECT_EX, fd, *to, deadline) < 0 ? -1 : 0;
}

int kvnc_rpc_bind_ex(int rpc_fd, int fd, const struct NetconRpcAddress* at, int timeout_ms) {
    if (at == nullptr) {
        errno = EFAULT;
        return -1;
    }
    kvnc::Deadline deadline(timeout_ms);
    return addressEx(rpc_fd, RPC_BIND_EX, fd, *at, deadline);
}

int kvnc_rpc_names(int rpc_fd, int32_t name, struct NetconRpcAddress* local, struct NetconRpcAddress* peer,
                   int timeout_ms) {
    kvnc::Deadline deadline(timeout_ms);
    return names(rpc_fd, name, local, peer, deadline);
}

}  // extern "C"
