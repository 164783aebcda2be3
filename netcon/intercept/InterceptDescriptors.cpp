// close, dup and fcntl, replaced so that the table of virtual sockets
// follows the program's descriptor numbers: a copy names the same socket,
// and a socket ends (with its RPC connection) when its last number closes.
// Signal handlers and children between fork (or vfork) and exec call these:
// nothing here takes a lock or allocates, and errno changes only when the
// call fails.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

#include "netcon/intercept/OwnDescriptors.hpp"
#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/Takeover.hpp"
#include "netcon/intercept/VirtualSocket.hpp"

using namespace kvi;

namespace {

// Keeps fd's record (if any) for copy, once the copy exists; the record
// that copy had (its open file was closed by the call) goes.
int copied(int fd, int copy) {
    if (copy < 0) return copy;
    forgetClientBind(copy);
    SocketTable& t = socketTable();
    if (t.empty()) return copy;
    SocketRef replaced = t.take(copy);
    SocketRef s = t.find(fd);
    if (s && isSameFile(fd, *s)) t.put(copy, s);
    return copy;
}

int fcntlWith(int (*call)(int, int, ...), int fd, int cmd, void* arg) {
    if (!call) {
        errno = ENOSYS;
        return -1;
    }
    const int r = call(fd, cmd, arg);
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) return copied(fd, r);
    return r;
}

}  // namespace

extern "C" {

KVI_EXPORT int close(int fd) {
    if (isOwn(fd)) {
        errno = EBADF;
        return -1;
    }
    // The record is let go after the descriptor is closed, so that the
    // port sees the data socket end before the RPC connection.
    SocketRef dropped = socketTable().take(fd);
    forgetClientBind(fd);
    return real().close(fd);
}

KVI_EXPORT int dup(int fd) { return copied(fd, real().dup(fd)); }

KVI_EXPORT int dup2(int fd, int copy) {
    if (isOwn(copy)) {
        errno = EBADF;
        return -1;
    }
    if (fd == copy) return real().dup2(fd, copy);
    return copied(fd, real().dup2(fd, copy));
}

KVI_EXPORT int dup3(int fd, int copy, int flags) {
    if (isOwn(copy)) {
        errno = EBADF;
        return -1;
    }
    return copied(fd, real().dup3(fd, copy, flags));
}

KVI_EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntlWith(real().fcntl, fd, cmd, arg);
}

KVI_EXPORT int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntlWith(real().fcntl64 ? real().fcntl64 : real().fcntl, fd, cmd, arg);
}

KVI_EXPORT int close_range(unsigned first, unsigned last, int flags) {
    if (!real().closeRange) {
        errno = ENOSYS;
        return -1;
    }
    const int r = closeRangeSparing(real().closeRange, first, last, flags);
    if (r == 0 && !(flags & CLOSE_RANGE_CLOEXEC)) socketTable().dropRange(first, last);
    return r;
}

}  // extern "C"
