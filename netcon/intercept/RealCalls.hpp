// The C library's own socket calls, found behind this preloaded library so
// that its replacements can hand on what they do not take over, and so that
// its own descriptors never go through its own bookkeeping.
#ifndef KV_NETCON_INTERCEPT_REALCALLS_HPP
#define KV_NETCON_INTERCEPT_REALCALLS_HPP

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>

// The replaced calls are the library's only exported symbols.
#define KVI_EXPORT __attribute__((visibility("default")))

namespace kvi {

struct RealCalls {
    int (*connect)(int, const struct sockaddr*, socklen_t);
    int (*bind)(int, const struct sockaddr*, socklen_t);
    int (*listen)(int, int);
    int (*accept)(int, struct sockaddr*, socklen_t*);
    int (*accept4)(int, struct sockaddr*, socklen_t*, int);
    int (*getpeername)(int, struct sockaddr*, socklen_t*);
    int (*getsockname)(int, struct sockaddr*, socklen_t*);
    int (*getsockopt)(int, int, int, void*, socklen_t*);
    int (*setsockopt)(int, int, int, const void*, socklen_t);
    ssize_t (*read)(int, void*, size_t);
    ssize_t (*write)(int, const void*, size_t);
    ssize_t (*readv)(int, const struct iovec*, int);
    ssize_t (*writev)(int, const struct iovec*, int);
    ssize_t (*send)(int, const void*, size_t, int);
    ssize_t (*sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    ssize_t (*sendmsg)(int, const struct msghdr*, int);
    int (*sendmmsg)(int, struct mmsghdr*, unsigned, int);
    ssize_t (*recv)(int, void*, size_t, int);
    ssize_t (*recvfrom)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
    ssize_t (*recvmsg)(int, struct msghdr*, int);
    int (*recvmmsg)(int, struct mmsghdr*, unsigned, int, struct timespec*);
    ssize_t (*readChk)(int, void*, size_t, size_t);
    ssize_t (*recvChk)(int, void*, size_t, size_t, int);
    ssize_t (*recvfromChk)(int, void*, size_t, size_t, int, struct sockaddr*, socklen_t*);
    long (*syscall)(long, ...);
    int (*close)(int);
    int (*dup)(int);
    int (*dup2)(int, int);
    int (*dup3)(int, int, int);
    int (*fcntl)(int, int, ...);
    int (*fcntl64)(int, int, ...);
    int (*closeRange)(unsigned, unsigned, int);
    int (*poll)(struct pollfd*, nfds_t, int);
    int (*ppoll)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
    int (*select)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
    int (*pselect)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*);
    int (*epollCtl)(int, int, int, struct epoll_event*);
    int (*epollWait)(int, struct epoll_event*, int, int);
    int (*epollPwait)(int, struct epoll_event*, int, int, const sigset_t*);
    int (*epollPwait2)(int, struct epoll_event*, int, const struct timespec*, const sigset_t*);
};

// The replaced calls keep errno as the program left it unless they fail:
// keepingErrno(body) restores it when body returns 0 or more.
template <typename Body>
int keepingErrno(Body body) {
    const int saved = errno;
    const int r = body();
    if (r >= 0) errno = saved;
    return r;
}

// Resolved once, on first use, from any thread (and at load time, so that
// no signal handler or child is the first). A symbol the C library
// lacks (fcntl64, close_range or epoll_pwait2 on an old one) stays null.
const RealCalls& real();

}  // namespace kvi

#endif
