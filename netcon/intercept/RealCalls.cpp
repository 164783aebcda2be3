/*
 * Fills one table with the C library's own versions of the calls this library replaces. real() is
 * the only way to it: the first call runs the lookups, and later calls just return the filled
 * table.
 */
#include "netcon/intercept/RealCalls.hpp"

#include <dlfcn.h>
#include <pthread.h>

namespace kvi {

namespace {

RealCalls calls;
pthread_once_t once = PTHREAD_ONCE_INIT;

// RTLD_NEXT starts searching after this library, so the lookup passes over the replacement of the
// same name here; finding that one would make the replacement call itself. The slot's declared
// type supplies the cast.
template <typename F>
void find(F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void resolve() {
    find(calls.connect, "connect");
    find(calls.bind, "bind");
    find(calls.listen, "listen");
    find(calls.accept, "accept");
    find(calls.accept4, "accept4");
    find(calls.getpeername, "getpeername");
    find(calls.getsockname, "getsockname");
    find(calls.getsockopt, "getsockopt");
    find(calls.setsockopt, "setsockopt");
    find(calls.read, "read");
    find(calls.write, "write");
    find(calls.readv, "readv");
    find(calls.writev, "writev");
    find(calls.send, "send");
    find(calls.sendto, "sendto");
    find(calls.sendmsg, "sendmsg");
    find(calls.sendmmsg, "sendmmsg");
    find(calls.recv, "recv");
    find(calls.recvfrom, "recvfrom");
    find(calls.recvmsg, "recvmsg");
    find(calls.recvmmsg, "recvmmsg");
    // Programs built with _FORTIFY_SOURCE may call these checked variants instead of read, recv
    // and recvfrom.
    find(calls.readChk, "__read_chk");
    find(calls.recvChk, "__recv_chk");
    find(calls.recvfromChk, "__recvfrom_chk");
    find(calls.syscall, "syscall");
    find(calls.close, "close");
    find(calls.dup, "dup");
    find(calls.dup2, "dup2");
    find(calls.dup3, "dup3");
    find(calls.fcntl, "fcntl");
    find(calls.fcntl64, "fcntl64");
    find(calls.closeRange, "close_range");
    find(calls.poll, "poll");
    find(calls.ppoll, "ppoll");
    find(calls.select, "select");
    find(calls.pselect, "pselect");
    find(calls.epollCtl, "epoll_ctl");
    find(calls.epollWait, "epoll_wait");
    find(calls.epollPwait, "epoll_pwait");
    find(calls.epollPwait2, "epoll_pwait2");
}

}  // namespace

const RealCalls& real() {
    // Threads that arrive during the first call block here until resolve() has returned, so none
    // sees a half-filled table.
    pthread_once(&once, resolve);
    return calls;
}

}  // namespace kvi
