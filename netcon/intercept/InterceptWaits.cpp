// poll, select and epoll, replaced for one case: a socket whose connect
// through the port is still in progress. The program's descriptor (one end
// of a socketpair) is writable at once, but a kernel TCP socket becomes
// writable only when its connect has ended, and event loops (curl's multi
// interface, asyncio, nginx) take writable as "connected, ask SO_ERROR".
// So while a connect is owed its answer, a wait for writing on the socket
// waits for the answer on its RPC connection instead, and reports it as
// writable. Every other descriptor, and every wait without such a socket,
// goes to the C library untouched.
//
// io_uring is not among them, and cannot be: its connects, reads and polls
// are submitted to the kernel in shared memory, past every call a preloaded
// library can replace. A program that connects through it gets a kernel
// socket routed by the host's own tables (no route into the network's
// ranges: ENETUNREACH, or a host of that address elsewhere), as a static
// program does.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <pthread.h>
#include <sys/select.h>

#include <atomic>
#include <mutex>
#include <new>

#include "netcon/intercept/InterceptWaits.hpp"
#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/Takeover.hpp"
#include "netcon/intercept/VirtualSocket.hpp"

using namespace kvi;

namespace {

// Waits copied onto the stack with more entries than this go to the C
// library as they are.
constexpr nfds_t WAIT_COPY_MAX = 4096;

// The RPC connection of fd's record while its connect is in progress, or -1.
int connectingRpc(int fd) {
    if (socketTable().empty()) return -1;
    SocketRef s = socketTable().find(fd);
    if (!s || s->state.load(std::memory_order_acquire) != SocketState::CONNECTING) return -1;
    return s->rpc.load(std::memory_order_relaxed);
}

// An epoll registration of a connecting socket that asked for writing: the
// socket is registered without EPOLLOUT and its RPC connection, once, with
// the program's data; the answer then comes out of epoll_wait as EPOLLOUT.
// Our bound on such registrations at once; more are left ungated.
constexpr int GATES_MAX = 256;

struct Gate {
    VirtualSocket* socket;  // identifies the record; never dereferenced
    int epfd;
    int fd;
    int rpc;
    uint32_t events;  // as the program asked
    epoll_data_t data;
};

std::mutex gateLock;  // guards gates and gateCount's changes; never held across a wait
Gate gates[GATES_MAX];
// Entries in use; read without the lock by epoll_wait, which only compares
// (epfd, data) of entries and tolerates a stale view for one wait.
std::atomic<int> gateCount{0};

int realEpollCtl(int epfd, int op, int fd, struct epoll_event* ev) { return real().epollCtl(epfd, op, fd, ev); }

// Caller holds gateLock. Undoes gate i: the RPC connection out, the
// socket's own registration as the program asked for it.
void openGate(int i) {
    Gate& g = gates[i];
    const int e = errno;
    realEpollCtl(g.epfd, EPOLL_CTL_DEL, g.rpc, nullptr);
    struct epoll_event ev;
    ev.events = g.events;
    ev.data = g.data;
    realEpollCtl(g.epfd, EPOLL_CTL_MOD, g.fd, &ev);
    errno = e;
    gates[i] = gates[gateCount.load(std::memory_order_relaxed) - 1];
    gateCount.fetch_sub(1, std::memory_order_release);
}

// Caller holds gateLock. Gates of sockets closed meanwhile go (their RPC
// connection left the epoll set when it closed).
void dropStaleGates() {
    for (int i = gateCount.load(std::memory_order_relaxed) - 1; i >= 0; --i) {
        if (socketTable().find(gates[i].fd).get() == gates[i].socket) continue;
        gates[i] = gates[gateCount.load(std::memory_order_relaxed) - 1];
        gateCount.fetch_sub(1, std::memory_order_release);
    }
}

int findGate(int epfd, int fd) {
    for (int i = 0; i < gateCount.load(std::memory_order_relaxed); ++i) {
        if (gates[i].epfd == epfd && gates[i].fd == fd) return i;
    }
    return -1;
}

// The answer is there: taken now, so that the socket is connected (or
// failed) for every later call, even if the program never asks SO_ERROR.
void takeAnswer(int fd) {
    if (SocketRef s = socketTable().find(fd)) settleConnect(*s, 0, false);
}

// Events of the answer, as the program expects a connected socket's.
void translate(int epfd, struct epoll_event* events, int n) {
    if (n <= 0 || gateCount.load(std::memory_order_acquire) == 0) return;
    int answered[n];
    int count = 0;
    for (int k = 0; k < n; ++k) {
        for (int i = 0; i < gateCount.load(std::memory_order_acquire) && i < GATES_MAX; ++i) {
            if (gates[i].epfd == epfd && gates[i].data.u64 == events[k].data.u64 && (events[k].events & EPOLLIN)) {
                events[k].events = (events[k].events & ~static_cast<uint32_t>(EPOLLIN)) | EPOLLOUT;
                answered[count++] = gates[i].fd;
                break;
            }
        }
    }
    const int e = errno;
    for (int i = 0; i < count; ++i) takeAnswer(answered[i]);
    errno = e;
}

// The waits that take a signal mask, when gated: the mask is applied around
// the wait rather than in it, so a signal in between is taken a moment
// early or late, never lost.
template <typename Wait>
int withMask(const sigset_t* mask, Wait wait) {
    sigset_t old;
    if (mask) pthread_sigmask(SIG_SETMASK, mask, &old);
    const int r = wait();
    const int e = errno;
    if (mask) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return r;
}

// A select that looks at a socket connecting through the port.
bool selectGated(int nfds, const fd_set* writefds) {
    if (socketTable().empty() || !writefds || nfds > FD_SETSIZE) return false;
    for (int fd = 0; fd < nfds; ++fd) {
        if (FD_ISSET(fd, writefds) && connectingRpc(fd) >= 0) return true;
    }
    return false;
}

void resetGateLockInChild() { new (&gateLock) std::mutex; }

__attribute__((constructor)) void prepareGates() { pthread_atfork(nullptr, nullptr, resetGateLockInChild); }

}  // namespace

namespace kvi {

void connectEnded(const VirtualSocket& s) {
    if (gateCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> g(gateLock);
    for (int i = gateCount.load(std::memory_order_relaxed) - 1; i >= 0; --i) {
        if (gates[i].socket == &s) openGate(i);
    }
}

}  // namespace kvi

extern "C" {

KVI_EXPORT int poll(struct pollfd* fds, nfds_t n, int timeout) {
    if (socketTable().empty() || n > WAIT_COPY_MAX) return real().poll(fds, n, timeout);
    nfds_t gated = 0;
    for (nfds_t i = 0; i < n && !gated; ++i) {
        if ((fds[i].events & POLLOUT) && connectingRpc(fds[i].fd) >= 0) gated = 1;
    }
    if (!gated) return real().poll(fds, n, timeout);
    struct pollfd copy[n];
    bool viaRpc[n];
    for (nfds_t i = 0; i < n; ++i) {
        copy[i] = fds[i];
        viaRpc[i] = false;
        if (!(fds[i].events & POLLOUT)) continue;
        const int rpc = connectingRpc(fds[i].fd);
        if (rpc < 0) continue;
        copy[i].fd = rpc;
        copy[i].events = POLLIN;
        viaRpc[i] = true;
    }
    const int r = real().poll(copy, n, timeout);
    if (r <= 0) return r;
    int ready = 0;
    const int e = errno;
    for (nfds_t i = 0; i < n; ++i) {
        fds[i].revents = viaRpc[i] ? ((copy[i].revents & (POLLIN | POLLHUP | POLLERR)) ? POLLOUT : 0) : copy[i].revents;
        if (viaRpc[i] && fds[i].revents) takeAnswer(fds[i].fd);
        if (fds[i].revents) ++ready;
    }
    errno = e;
    return ready;
}

KVI_EXPORT int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
    bool gated = false;
    for (nfds_t i = 0; i < n && !socketTable().empty() && !gated; ++i) {
        gated = (fds[i].events & POLLOUT) && connectingRpc(fds[i].fd) >= 0;
    }
    if (!gated) return real().ppoll(fds, n, timeout, mask);
    const int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000) : -1;
    return withMask(mask, [&] { return poll(fds, n, ms); });
}

KVI_EXPORT int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout) {
    if (socketTable().empty() || !writefds || nfds > FD_SETSIZE) {
        return real().select(nfds, readfds, writefds, exceptfds, timeout);
    }
    int gatedFd[FD_SETSIZE];
    int gatedRpc[FD_SETSIZE];
    int gated = 0;
    // Copies holding only the program's descriptors (below nfds): the wait
    // below looks further, at the RPC connections.
    fd_set reads, writes, excepts;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    FD_ZERO(&excepts);
    for (int fd = 0; fd < nfds; ++fd) {
        if (readfds && FD_ISSET(fd, readfds)) FD_SET(fd, &reads);
        if (FD_ISSET(fd, writefds)) FD_SET(fd, &writes);
        if (exceptfds && FD_ISSET(fd, exceptfds)) FD_SET(fd, &excepts);
    }
    int top = nfds;
    for (int fd = 0; fd < nfds; ++fd) {
        if (!FD_ISSET(fd, writefds)) continue;
        const int rpc = connectingRpc(fd);
        if (rpc < 0 || rpc >= FD_SETSIZE) continue;
        FD_CLR(fd, &writes);
        FD_SET(rpc, &reads);
        if (rpc + 1 > top) top = rpc + 1;
        gatedFd[gated] = fd;
        gatedRpc[gated++] = rpc;
    }
    if (!gated) return real().select(nfds, readfds, writefds, exceptfds, timeout);
    const int r = real().select(top, &reads, &writes, &excepts, timeout);
    if (r < 0) return r;
    const int e = errno;
    for (int i = 0; i < gated; ++i) {
        if (FD_ISSET(gatedRpc[i], &reads)) {
            FD_SET(gatedFd[i], &writes);
            takeAnswer(gatedFd[i]);
        }
        FD_CLR(gatedRpc[i], &reads);
    }
    errno = e;
    int ready = 0;
    for (int fd = 0; fd < nfds; ++fd) {
        if (readfds && !FD_ISSET(fd, &reads)) FD_CLR(fd, readfds);
        if (readfds && FD_ISSET(fd, readfds)) ++ready;
        if (!FD_ISSET(fd, &writes)) FD_CLR(fd, writefds);
        if (FD_ISSET(fd, writefds)) ++ready;
        if (exceptfds && !FD_ISSET(fd, &excepts)) FD_CLR(fd, exceptfds);
        if (exceptfds && FD_ISSET(fd, exceptfds)) ++ready;
    }
    return ready;
}

KVI_EXPORT int pselect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                       const struct timespec* timeout, const sigset_t* mask) {
    if (!selectGated(nfds, writefds)) return real().pselect(nfds, readfds, writefds, exceptfds, timeout, mask);
    // Rounded up, as the kernel rounds a wait it cannot time exactly.
    struct timeval tv = {0, 0};
    if (timeout) {
        tv.tv_sec = timeout->tv_sec;
        tv.tv_usec = (timeout->tv_nsec + 999) / 1000;
        if (tv.tv_usec >= 1000000) {
            tv.tv_sec += 1;
            tv.tv_usec -= 1000000;
        }
    }
    return withMask(mask, [&] { return select(nfds, readfds, writefds, exceptfds, timeout ? &tv : nullptr); });
}

KVI_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event* ev) {
    if (socketTable().empty()) return realEpollCtl(epfd, op, fd, ev);
    return keepingErrno([&] {
        std::lock_guard<std::mutex> g(gateLock);
        dropStaleGates();
        const int open = findGate(epfd, fd);
        if (open >= 0) openGate(open);  // the program changes it: as asked from here on
        if (op == EPOLL_CTL_DEL || !ev || !(ev->events & EPOLLOUT)) return realEpollCtl(epfd, op, fd, ev);
        SocketRef s = socketTable().find(fd);
        const int rpc = connectingRpc(fd);
        if (!s || rpc < 0 || gateCount.load(std::memory_order_relaxed) == GATES_MAX) {
            return realEpollCtl(epfd, op, fd, ev);
        }
        struct epoll_event without = *ev;
        without.events &= ~static_cast<uint32_t>(EPOLLOUT);
        if (realEpollCtl(epfd, op, fd, &without) < 0) return -1;
        struct epoll_event answer;
        answer.events = EPOLLIN | EPOLLONESHOT;
        answer.data = ev->data;
        if (realEpollCtl(epfd, EPOLL_CTL_ADD, rpc, &answer) < 0 && realEpollCtl(epfd, EPOLL_CTL_MOD, rpc, &answer) < 0) {
            without.events = ev->events;
            return realEpollCtl(epfd, EPOLL_CTL_MOD, fd, &without);
        }
        gates[gateCount.load(std::memory_order_relaxed)] = Gate{s.get(), epfd, fd, rpc, ev->events, ev->data};
        gateCount.fetch_add(1, std::memory_order_release);
        return 0;
    });
}

KVI_EXPORT int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout) {
    const int n = real().epollWait(epfd, events, max, timeout);
    translate(epfd, events, n);
    return n;
}

KVI_EXPORT int epoll_pwait(int epfd, struct epoll_event* events, int max, int timeout, const sigset_t* mask) {
    const int n = real().epollPwait(epfd, events, max, timeout, mask);
    translate(epfd, events, n);
    return n;
}

// Newer C libraries only; without it the program gets what the kernel of
// an old C library would answer.
KVI_EXPORT int epoll_pwait2(int epfd, struct epoll_event* events, int max, const struct timespec* timeout,
                            const sigset_t* mask) {
    if (!real().epollPwait2) {
        errno = ENOSYS;
        return -1;
    }
    const int n = real().epollPwait2(epfd, events, max, timeout, mask);
    translate(epfd, events, n);
    return n;
}

}  // extern "C"
