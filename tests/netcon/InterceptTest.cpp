// The intercept library in real processes: this test program runs itself
// again with the library preloaded and a scenario named in its
// environment; the scenario makes ordinary socket calls against a relay
// port (loopback TCP behind the application RPC) and reports what it saw.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netcon/InterceptHarness.hpp"
#include "netcon/NetconRpcProtocol.h"
#include "netcon/InterceptRelayPort.hpp"

namespace {

// Decides which role a process plays. With this variable set, runScenarioIfAsked runs the named
// scenario and exits before main; without it the same binary goes on to the ordinary test run.
// descriptorsFollowDupForkAndExec overwrites it before exec, so that the new image becomes
// exec_probe.
constexpr const char* SCENARIO_ENV = "KV_INTERCEPT_SCENARIO";
// The echo server listens on a port the kernel picks, so its number is only known at run time. The
// environment carries it to the child, and on through fork and exec to the probe.
constexpr const char* ECHO_PORT_ENV = "KV_INTERCEPT_ECHO_PORT";
constexpr const char* OWN_ADDRESS = kvtest::INTERCEPT_OWN_ADDRESS;
constexpr const char* PEER_ADDRESS = kvtest::INTERCEPT_PEER_ADDRESS;  // relayed to 127.0.0.1
constexpr const char* SILENT_ADDRESS = "10.99.0.3";     // connect never answered
constexpr const char* DELAYED_ADDRESS = "10.99.0.4";    // connect answered late
constexpr uint16_t LISTEN_PORT = 7000;
// Must stay above the waits inside the scenarios. listen_own may spend 10 s in epoll_wait for each
// of its two connections and 200 ms in the last poll, which still fits in 30 s.
constexpr int SCENARIO_DEADLINE_S = 30;

// ---- Inside the preloaded child -------------------------------------------

std::string failure;

// Returns false from the enclosing function, so it belongs directly in a scenario's body and not
// in a thread's lambda. Descriptors still open at that point are left to the process exit that
// follows a failed scenario.
#define REQUIRE(cond)                                                                                   \
    do {                                                                                                \
        if (!(cond)) {                                                                                  \
            failure = std::string(#cond) + " at line " + std::to_string(__LINE__) + " (errno " +         \
                      std::to_string(errno) + " " + std::strerror(errno) + ")";                          \
            return false;                                                                               \
        }                                                                                               \
    } while (0)

// Takes the port in host order and stores it in network order. The address must be dotted IPv4
// text, because the result of inet_pton is not reported to the caller.
sockaddr_in ipv4(const char* a, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, a, &sa.sin_addr);
    return sa;
}

uint16_t echoPort() { return static_cast<uint16_t>(std::atoi(std::getenv(ECHO_PORT_ENV))); }

// The flags are or-ed into the socket type, so SOCK_CLOEXEC or SOCK_NONBLOCK apply from creation.
// With SOCK_NONBLOCK a connect still in progress counts as a failure here and the socket is
// closed, so scenarios that need a pending connect make their own socket.
int connectTo(const char* a, uint16_t port, int flags = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
    const sockaddr_in to = ipv4(a, port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
        // close may change errno, and callers compare the errno of the connect, for example with
        // ECONNREFUSED.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Folds value and error into one int: a failed call gives -1000 - errno, so EBADF (9) comes back
// as -1009 and cannot be taken for an ordinary option value. Callers may test for failure with "<
// 0".
int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof(v);
    return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1000 - errno;
}

// Sends n patterned bytes and reads them back from the echo server.
bool echoes(int fd, size_t n) {
    std::vector<char> out(n), in(n);
    // The first term repeats every 256 bytes; the second adds one per 2048-byte block, so bytes 0
    // and 2048 are 0 and 1. The whole pattern repeats only after 512 KiB, which makes lost,
    // repeated or swapped blocks show up in the comparison.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 + (i >> 11));
    // Sending must overlap with receiving. The server echoes each piece before it reads more, so
    // sending megabytes first would fill the buffers in both directions and leave both sides
    // blocked.
    std::thread writer([&] {
        for (size_t sent = 0; sent < n;) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would kill the scenario without a message.
            const ssize_t w = send(fd, out.data() + sent, n - sent, MSG_NOSIGNAL);
            if (w <= 0) return;
            sent += static_cast<size_t>(w);
        }
    });
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, in.data() + got, n - got, 0);
        // End of stream and an error both stop the loop early; got then stays below n and the
        // function returns false.
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    // The writer uses out and fd by reference, so it has to finish before this function returns,
    // on the failing path as well.
    writer.join();
    return got == n && in == out;
}

bool sameAddress(const sockaddr_in& a, const char* text, uint16_t port) {
    const sockaddr_in b = ipv4(text, port);
    return a.sin_family == AF_INET && a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Walks one blocking connection through its life: an option set before connect, a large echo, both
// addresses, options read and written while connected, a second connect, and shutdown. The address
// and option checks matter because the descriptor behind fd is replaced during connect and must
// still look like a TCP socket.
bool blockingConnectCarriesStream() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    REQUIRE(setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0);
    const sockaddr_in to = ipv4(PEER_ADDRESS, echoPort());
    REQUIRE(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0);
    REQUIRE(echoes(fd, 4 << 20));
    sockaddr_in peer{}, local{};
    socklen_t len = sizeof(peer);
    REQUIRE(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && len == sizeof(peer));
    REQUIRE(sameAddress(peer, PEER_ADDRESS, echoPort()));
    // getsockname reads len as the buffer size and overwrites it with the address size, so it is
    // set again before each such call.
    len = sizeof(local);
    REQUIRE(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0);
    // Only the address is compared, since the program did not choose the local port and cannot
    // predict it.
    REQUIRE(local.sin_addr.s_addr == ipv4(OWN_ADDRESS, 0).sin_addr.s_addr);
    REQUIRE(intOption(fd, SOL_SOCKET, SO_DOMAIN) == AF_INET);
    REQUIRE(intOption(fd, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_TCP);
    REQUIRE(intOption(fd, SOL_SOCKET, SO_TYPE) == SOCK_STREAM);
    REQUIRE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE) == 1);  // set before the socket was replaced
    // Read as 0 first, so that the 1 read after setsockopt can only come from that call.
    REQUIRE(intOption(fd, IPPROTO_TCP, TCP_NODELAY) == 0);
    REQUIRE(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0);
    REQUIRE(intOption(fd, IPPROTO_TCP, TCP_NODELAY) == 1);
    const int tos = 0x10;
    REQUIRE(setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0);
    REQUIRE(intOption(fd, IPPROTO_IP, IP_TOS) == tos);
    const int buf = 1 << 18;
    // Only success is checked, not the value read back, because Linux reports a larger buffer than
    // the one asked for.
    REQUIRE(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf)) == 0);
    tcp_info info{};
    len = sizeof(info);
    REQUIRE(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED);
    REQUIRE(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0 && errno == EISCONN);
    REQUIRE(shutdown(fd, SHUT_RDWR) == 0);
    REQUIRE(close(fd) == 0);
    return true;
}

bool refusedConnectReportsErrno() {
    // The echo port plus one has no listener on loopback.
    REQUIRE(connectTo(PEER_ADDRESS, static_cast<uint16_t>(echoPort() + 1)) < 0 && errno == ECONNREFUSED);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in to = ipv4(PEER_ADDRESS, static_cast<uint16_t>(echoPort() + 1));
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // A non-blocking connect may learn of the refusal at once or later. In the later case poll
    // must report the socket ready and SO_ERROR must hold the errno; in the other the call itself
    // must return it.
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        REQUIRE(poll(&p, 1, 5000) == 1);
        REQUIRE(intOption(fd, SOL_SOCKET, SO_ERROR) == ECONNREFUSED);
        REQUIRE(intOption(fd, SOL_SOCKET, SO_ERROR) == 0);  // read once, as the kernel's
    } else {
        REQUIRE(rc < 0 && errno == ECONNREFUSED);
    }
    close(fd);
    return true;
}

bool nonBlockingConnectCompletesLater() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Sets the flag on an existing socket, where refused_connect asks for it at creation; both
    // ways of going non-blocking are covered between them.
    REQUIRE(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
    const sockaddr_in to = ipv4(DELAYED_ADDRESS, echoPort());
    REQUIRE(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0 && errno == EINPROGRESS);
    // Relies on the first connect still being pending. The delayed address makes that certain
    // enough: the relay's delay is 300 ms, while this call follows immediately.
    REQUIRE(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0 && errno == EALREADY);
    REQUIRE(fcntl(fd, F_GETFL) & O_NONBLOCK);  // kept on the descriptor that replaced it
    pollfd p{fd, POLLOUT, 0};
    REQUIRE(poll(&p, 1, 5000) == 1);
    REQUIRE(intOption(fd, SOL_SOCKET, SO_ERROR) == 0);
    // As the kernel: a repeated connect after completion reports success once.
    REQUIRE(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0);
    REQUIRE(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0 && errno == EISCONN);
    // Clears O_NONBLOCK again, because echoes takes a send or recv that fails with EAGAIN for the
    // end of the connection.
    REQUIRE(fcntl(fd, F_SETFL, 0) == 0);
    REQUIRE(echoes(fd, 1 << 16));
    close(fd);
    return true;
}

bool connectWithoutAnswerEndsWhenPortStops() {
    // The relay never answers this address; the test drops its sockets.
    const int fd = connectTo(SILENT_ADDRESS, 9);
    // The connect above blocks until the test calls dropAll, so this scenario only ends by itself
    // when ConnectInProgressEndsWhenThePortStops drives it. Either errno is accepted for a port
    // that went away.
    REQUIRE(fd < 0 && (errno == ECONNRESET || errno == ENETDOWN));
    return true;
}

bool closeMidConnectForgetsTheSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in to = ipv4(SILENT_ADDRESS, 9);
    REQUIRE(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0 && errno == EINPROGRESS);
    REQUIRE(close(fd) == 0);
    // The number comes back for a kernel socket, which must not inherit
    // anything of the closed one.
    const int again = connectTo("127.0.0.1", echoPort());
    // The kernel hands out the lowest free number, so an equal number shows that close really
    // released it. Without the reuse, the checks below would say nothing about state left over
    // from the closed socket.
    REQUIRE(again == fd);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    REQUIRE(getpeername(again, reinterpret_cast<sockaddr*>(&peer), &len) == 0);
    // A leftover record for this number would show here as the network address instead of
    // loopback.
    REQUIRE(sameAddress(peer, "127.0.0.1", echoPort()));
    REQUIRE(echoes(again, 1 << 12));
    close(again);
    return true;
}

bool closeUnseenForgetsTheSocket() {
    const int fd = connectTo(PEER_ADDRESS, echoPort());
    REQUIRE(fd >= 0);
    // stdio closes through the C library's inside, past the replaced close.
    FILE* f = fdopen(fd, "r+");
    // fclose also closes the descriptor, so fd must not be closed again afterwards.
    REQUIRE(f != nullptr && fclose(f) == 0);
    const int again = connectTo("127.0.0.1", echoPort());
    REQUIRE(again == fd);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    REQUIRE(getpeername(again, reinterpret_cast<sockaddr*>(&peer), &len) == 0);
    REQUIRE(sameAddress(peer, "127.0.0.1", echoPort()));
    REQUIRE(intOption(again, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_TCP);
    close(again);
    return true;
}

// Follows one connection through dup2, F_DUPFD_CLOEXEC, close and fork, then hands a second one
// through exec. Each step checks that the socket lives as long as some descriptor refers to it,
// and that what one process closes does not disturb the other.
bool descriptorsFollowDupForkAndExec() {
    const int fd = connectTo(PEER_ADDRESS, echoPort());
    REQUIRE(fd >= 0);
    const int copy = dup2(fd, 77);
    REQUIRE(copy == 77);
    REQUIRE(close(fd) == 0);  // the copy keeps the socket
    const int high = fcntl(copy, F_DUPFD_CLOEXEC, 90);
    REQUIRE(high >= 90);
    REQUIRE(intOption(high, SOL_SOCKET, SO_DOMAIN) == AF_INET);
    REQUIRE(close(high) == 0);
    const pid_t child = fork();
    REQUIRE(child >= 0);
    if (child == 0) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const bool ok = getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                        sameAddress(peer, PEER_ADDRESS, echoPort()) && echoes(copy, 1 << 20);
        // _exit keeps the forked child from running exit handlers and flushing stdio buffers it
        // shares with the parent's copy; the result travels back as the exit status.
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    REQUIRE(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    REQUIRE(echoes(copy, 1 << 16));  // the parent's descriptor still works
    REQUIRE(close(copy) == 0);
    // Number 77 was the last one referring to this socket, so the option call must now fail and
    // intOption returns a negative value.
    REQUIRE(intOption(copy, SOL_SOCKET, SO_DOMAIN) < 0);  // gone with its last number
    // The setting and the library pass on through exec, and so does a
    // connected socket (as a server hands a connection to a child); one
    // marked close-on-exec does not.
    const int handed = connectTo(PEER_ADDRESS, echoPort());
    // The fixed number 78 is an agreement with execProbe, which looks for the inherited connection
    // there without being told.
    REQUIRE(handed >= 0 && dup2(handed, 78) == 78 && close(handed) == 0);
    // The number of this one varies, so it is passed to the probe as its first argument.
    const int kept = connectTo(PEER_ADDRESS, echoPort(), SOCK_CLOEXEC);
    REQUIRE(kept >= 0);
    const pid_t execed = fork();
    REQUIRE(execed >= 0);
    if (execed == 0) {
        setenv(SCENARIO_ENV, "exec_probe", 1);
        execl("/proc/self/exe", "exec_probe", std::to_string(kept).c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; 127 differs from the statuses a scenario itself gives, 0, 1
        // and 3.
        _exit(127);
    }
    REQUIRE(waitpid(execed, &status, 0) == execed && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The probe lost its copy of this descriptor at exec; the parent's connection must have
    // survived that.
    REQUIRE(echoes(kept, 1 << 12));
    close(kept);
    close(78);
    return true;
}

int probeArgument = -1;  // the exec'ed probe's first argument

// Runs in the image started by descriptorsFollowDupForkAndExec. A fresh connection first shows
// that the library is active after exec; then descriptor 78 must still report its network peer and
// carry data.
bool execProbe() {
    const int fd = connectTo(PEER_ADDRESS, echoPort());
    REQUIRE(fd >= 0);
    REQUIRE(echoes(fd, 1 << 16));
    close(fd);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    REQUIRE(getpeername(78, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && sameAddress(peer, PEER_ADDRESS, echoPort()));
    REQUIRE(intOption(78, SOL_SOCKET, SO_DOMAIN) == AF_INET);
    REQUIRE(echoes(78, 1 << 16));
    REQUIRE(fcntl(probeArgument, F_GETFD) < 0);  // the close-on-exec one is gone
    REQUIRE(std::getenv("KELVORIN_INTERCEPT_INHERITED") == nullptr);  // taken, not passed further
    return true;
}

bool threadsConnectAtOnce() {
    constexpr int THREADS = 8;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&] {
            const int fd = connectTo(PEER_ADDRESS, echoPort());
            // A REQUIRE here would only leave the lambda, so each thread reports through the
            // shared atomic counter, which is read after all threads are joined.
            if (fd >= 0 && echoes(fd, 1 << 18)) ++good;
            if (fd >= 0) close(fd);
        });
    }
    for (std::thread& t : threads) t.join();
    REQUIRE(good == THREADS);
    return true;
}

// Serves LISTEN_PORT on the network: each accepted connection gets its
// bytes back; the test connects from outside.
bool listenerAcceptsPolled(const char* bindTo, int connections) {
    // Made first, so that the first connection is accepted under the lowest
    // free number: the one the port's descriptor arrived under.
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    REQUIRE(setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0);
    const sockaddr_in at = ipv4(bindTo, LISTEN_PORT);
    REQUIRE(bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0);
    REQUIRE(listen(l, 16) == 0);
    REQUIRE(intOption(l, SOL_SOCKET, SO_ACCEPTCONN) == 1);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // Only the port is compared, because bindTo may be the wildcard address.
    REQUIRE(getsockname(l, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_port == htons(LISTEN_PORT));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = l;
    REQUIRE(epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev) == 0);
    for (int i = 0; i < connections; ++i) {
        // The registration is level-triggered, so a second client that is already waiting wakes
        // the next round without a new event.
        REQUIRE(epoll_wait(ep, &ev, 1, 10000) == 1 && ev.data.fd == l);
        sockaddr_in peer{};
        len = sizeof(peer);
        const int c = accept4(l, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        REQUIRE(c >= 0 && len == sizeof(peer) && peer.sin_family == AF_INET);
        REQUIRE(fcntl(c, F_GETFD) & FD_CLOEXEC);
        // accept4 was asked for SOCK_CLOEXEC alone, so the accepted socket must be blocking; the
        // recv loop below depends on it.
        REQUIRE(!(fcntl(c, F_GETFL) & O_NONBLOCK));
        len = sizeof(local);
        REQUIRE(getsockname(c, reinterpret_cast<sockaddr*>(&local), &len) == 0);
        // Even after a wildcard bind, an accepted connection must report the network address it
        // came in on.
        REQUIRE(sameAddress(local, OWN_ADDRESS, LISTEN_PORT));
        char buf[256];
        ssize_t n;
        while ((n = recv(c, buf, sizeof(buf), 0)) > 0) {
            REQUIRE(send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n);
            // The newline ends a message. The client keeps its side open until the whole line is
            // back, so waiting for end of stream instead would hold up the exchange.
            if (std::memchr(buf, '\n', static_cast<size_t>(n))) break;
        }
        close(c);
    }
    // Every signal on the listener was a connection, and each was taken.
    pollfd p{l, POLLIN, 0};
    REQUIRE(poll(&p, 1, 200) == 0);
    close(ep);
    close(l);
    return true;
}

bool idleListenerIsNotReadable() {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in at = ipv4(OWN_ADDRESS, LISTEN_PORT);
    REQUIRE(bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0);
    REQUIRE(listen(l, 4) == 0);
    // With the socket non-blocking, accept must return at once; a blocking one would hang here, as
    // no client comes.
    REQUIRE(accept(l, nullptr, nullptr) < 0 && errno == EAGAIN);
    pollfd p{l, POLLIN, 0};
    REQUIRE(poll(&p, 1, 200) == 0);
    // A second socket cannot take the same port.
    const int again = socket(AF_INET, SOCK_STREAM, 0);
    // The first listener is still open at this point, which is what makes the port taken.
    REQUIRE(bind(again, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) < 0 && errno == EADDRINUSE);
    close(again);
    close(l);
    return true;
}

bool droppedListenerFailsAndGoesQuiet() {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in at = ipv4(OWN_ADDRESS, LISTEN_PORT);
    REQUIRE(bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0);
    REQUIRE(listen(l, 4) == 0);
    pollfd p{l, POLLIN, 0};
    // Waits for the test to call dropAll, which it does once the relay shows the listener.
    REQUIRE(poll(&p, 1, 10000) == 1);  // the port ending the listener wakes it
    REQUIRE(accept(l, nullptr, nullptr) < 0 && errno == ENETDOWN);
    p.revents = 0;
    REQUIRE(poll(&p, 1, 200) == 0);  // and then never again
    // The loss is reported once as ENETDOWN; later calls get EINVAL. Together with the quiet poll
    // above, this keeps a server that loops on poll and accept from spinning.
    REQUIRE(accept4(l, nullptr, nullptr, SOCK_NONBLOCK) < 0 && errno == EINVAL);
    REQUIRE(close(l) == 0);
    return true;
}

bool portDownIsNetworkDown() {
    REQUIRE(connectTo(PEER_ADDRESS, 80) < 0 && errno == ENETDOWN);
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in at = ipv4(OWN_ADDRESS, LISTEN_PORT);
    REQUIRE(bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) < 0 && errno == ENETDOWN);
    close(l);
    return true;
}

bool otherSocketsStayTheKernels() {
    // Loopback TCP, and a wildcard bind without the setting.
    const int fd = connectTo("127.0.0.1", echoPort());
    REQUIRE(fd >= 0);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    REQUIRE(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && sameAddress(peer, "127.0.0.1", echoPort()));
    REQUIRE(echoes(fd, 1 << 16));
    close(fd);
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in any = ipv4("0.0.0.0", 0);
    REQUIRE(bind(l, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0 && listen(l, 1) == 0);
    len = sizeof(peer);
    // Binding to port 0 lets the kernel choose, so any non-zero port shows that it did.
    REQUIRE(getsockname(l, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_port != 0);
    close(l);
    // UDP to a network address is not taken over (no packet is sent).
    const int u = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(intOption(u, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_UDP);
    close(u);
    return true;
}

// Stress of the paths a signal handler and a forked child reach: threads
// connect, echo and close while a timer signal closes their sockets under
// them and another thread forks children that connect on their own. A lock
// taken there (or memory allocated) deadlocks sooner or later; the test's
// deadline ends a hung run. Iterations from KV_INTERCEPT_ITERATIONS.
constexpr int STRESS_THREADS = 4;
std::atomic<int> stressVictims[STRESS_THREADS];

void closeAVictim(int) {
    static std::atomic<unsigned> next{0};
    const int fd = stressVictims[next.fetch_add(1) % STRESS_THREADS].exchange(-1);
    if (fd >= 0) close(fd);
}

// A short echo whose failure is fine: the socket may be closed (and its
// number taken by another thread) at any moment.
void quickEcho(int fd) {
    const char line[] = "stress\n";
    if (send(fd, line, sizeof(line), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) return;
    pollfd p{fd, POLLIN, 0};
    char back[sizeof(line)];
    if (poll(&p, 1, 200) == 1) (void)!recv(fd, back, sizeof(back), MSG_DONTWAIT);
}

// A forked child must be able to use the library at once, whatever the
// parent's other threads were doing at the fork.
bool forkedChildConnects() {
    const pid_t child = fork();
    if (child < 0) {
        failure = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        // Nothing here allocates or starts a thread (an allocator whose
        // lock another thread held at the fork would hang the child for
        // reasons of its own): only the library's calls can.
        const int fd = connectTo(PEER_ADDRESS, echoPort());
        const char line[] = "from a forked child\n";
        char back[sizeof(line)] = {};
        const bool echoed = fd >= 0 && send(fd, line, sizeof(line), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(line)) &&
                            recv(fd, back, sizeof(back), MSG_WAITALL) == static_cast<ssize_t>(sizeof(back)) &&
                            std::memcmp(line, back, sizeof(line)) == 0;
        const char* what = fd < 0 ? "connect" : !echoed ? "echo" : close(fd) != 0 ? "close" : nullptr;
        if (what) std::fprintf(stderr, "forked child: %s failed: %s\n", what, std::strerror(errno));
        _exit(what ? 1 : 0);
    }
    // By the clock: the timer signal cuts every sleep short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) != child) {
            usleep(10000);
            continue;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        failure = "a forked child ended with status " + std::to_string(status);
        return false;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    failure = "a forked child hung";
    return false;
}

bool signalAndForkStress() {
    const char* text = std::getenv("KV_INTERCEPT_ITERATIONS");
    const int iterations = text ? std::atoi(text) : 2000;
    for (auto& v : stressVictims) v = -1;
    struct sigaction sa {};
    sa.sa_handler = closeAVictim;
    sa.sa_flags = SA_RESTART;
    REQUIRE(sigaction(SIGALRM, &sa, nullptr) == 0);
    itimerval every{{0, 500}, {0, 500}};
    REQUIRE(setitimer(ITIMER_REAL, &every, nullptr) == 0);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < STRESS_THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < iterations; i += STRESS_THREADS) {
                const int fd = connectTo(PEER_ADDRESS, echoPort());
                if (fd >= 0) {
                    stressVictims[t].store(fd);
                    quickEcho(fd);
                    const int mine = stressVictims[t].exchange(-1);
                    if (mine >= 0) close(mine);
                }
                ++done;
            }
        });
    }
    bool forksOk = true;
    int forks = 0;
    while (done.load() < iterations && forksOk) {
        forksOk = forkedChildConnects();
        ++forks;
    }
    for (std::thread& t : threads) t.join();
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (!forksOk) return false;
    std::fprintf(stderr, "%d iterations, %d forked children\n", iterations, forks);
    // The library's state is sound afterwards: a socket works end to end.
    const int fd = connectTo(PEER_ADDRESS, echoPort());
    REQUIRE(fd >= 0);
    REQUIRE(echoes(fd, 1 << 16));
    REQUIRE(close(fd) == 0);
    return true;
}

// Calls that succeed leave errno as the program set it, whatever the
// library did on the way (a lookup that failed, a wait that was
// interrupted, a reply read).
bool errnoKeptOnSuccess() {
    constexpr int MARK = 4242;
    int fd = -1, copy = -1, l = -1;
    const sockaddr_in to = ipv4(PEER_ADDRESS, echoPort());
    const sockaddr_in at = ipv4(OWN_ADDRESS, LISTEN_PORT);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int value = 1;
    socklen_t size = sizeof(value);
    struct Row {
        const char* call;
        std::function<int()> run;
    };
    const sockaddr_in late = ipv4(DELAYED_ADDRESS, echoPort());
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = SA_RESTART;
    REQUIRE(sigaction(SIGALRM, &sa, nullptr) == 0);
    const Row rows[] = {
        {"connect interrupted by a signal while it waits for the port", [&] {
             fd = socket(AF_INET, SOCK_STREAM, 0);
             itimerval soon{{0, 0}, {0, 50000}};
             setitimer(ITIMER_REAL, &soon, nullptr);
             errno = MARK;
             const int r = connect(fd, reinterpret_cast<const sockaddr*>(&late), sizeof(late));
             close(fd);
             return r;
         }},
        {"connect", [&] { fd = socket(AF_INET, SOCK_STREAM, 0); errno = MARK; return connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)); }},
        {"getpeername", [&] { return getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len); }},
        {"getsockname", [&] { return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len); }},
        {"setsockopt TCP_NODELAY", [&] { return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)); }},
        {"getsockopt TCP_NODELAY", [&] { return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size); }},
        {"getsockopt SO_ERROR", [&] { size = sizeof(value); return getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &size); }},
        {"dup", [&] { return copy = dup(fd); }},
        {"dup2", [&] { return dup2(fd, copy); }},
        {"close of a copy", [&] { return close(copy); }},
        {"close", [&] { return close(fd); }},
        {"bind", [&] { l = socket(AF_INET, SOCK_STREAM, 0); errno = MARK; return bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof(at)); }},
        {"listen", [&] { return listen(l, 4); }},
        {"close of a listener", [&] { return close(l); }},
    };
    for (const Row& row : rows) {
        errno = MARK;
        const int r = row.run();
        if (r < 0) {
            failure = std::string(row.call) + " failed: " + std::strerror(errno);
            return false;
        }
        if (errno != MARK) {
            failure = std::string(row.call) + " succeeded but set errno " + std::to_string(errno);
            return false;
        }
    }
    return true;
}

// A daemon closes every descriptor it did not open, by a loop and by
// close_range, keeping only its listener: the library's own descriptors
// (the listener's RPC connection among them) are not the program's to
// close, so the listener still accepts and new sockets work.
bool listenerSurvivesClosingEverythingElse() {
    const int spare = open("/dev/null", O_RDONLY);  // so that the listener is not fd 3
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    REQUIRE(spare >= 0 && l > 3);
    const sockaddr_in at = ipv4(OWN_ADDRESS, LISTEN_PORT);
    REQUIRE(bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0);
    REQUIRE(listen(l, 4) == 0);
    // Through syscall() first, as event libraries close, then close().
    for (const bool raw : {true, false}) {
        int refused = 0;
        for (int fd = 3; fd < 4096; ++fd) {
            if (fd != l && (raw ? static_cast<int>(syscall(SYS_close, fd)) : close(fd)) < 0) {
                REQUIRE(errno == EBADF);
                ++refused;
            }
        }
        REQUIRE(refused > 0);
    }
    REQUIRE(close_range(3, static_cast<unsigned>(l) - 1, 0) == 0);
    REQUIRE(close_range(static_cast<unsigned>(l) + 1, ~0U, 0) == 0);
    const int fd = connectTo(PEER_ADDRESS, echoPort());
    REQUIRE(fd >= 0);
    REQUIRE(echoes(fd, 1 << 16));
    REQUIRE(close(fd) == 0);
    pollfd p{l, POLLIN, 0};
    REQUIRE(poll(&p, 1, 10000) == 1);
    const int c = accept(l, nullptr, nullptr);
    REQUIRE(c >= 0);
    char buf[256];
    ssize_t n;
    while ((n = recv(c, buf, sizeof(buf), 0)) > 0) {
        REQUIRE(send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n);
        if (std::memchr(buf, '\n', static_cast<size_t>(n))) break;
    }
    REQUIRE(close(c) == 0);
    REQUIRE(close(l) == 0);
    return true;
}

// Every wait a program may ask "writable yet?" with.
const char* const WRITABLE_WAITS[] = {"poll",   "ppoll",       "select",      "pselect",
                                      "epoll_wait", "epoll_pwait", "epoll_pwait2"};

bool isEpoll(const std::string& wait) { return wait.compare(0, 5, "epoll") == 0; }

// 1 when `wait` reports fd writable and nothing else, 0 when it times out,
// -1 otherwise. An epoll wait waits on ep, where fd is registered with its
// own number as data. The waits that take a signal mask get an empty one;
// SIGUSR2, blocked by the caller, must be blocked again afterwards.
int waitWritable(const std::string& wait, int fd, int ep, int ms) {
    const timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    sigset_t none;
    sigemptyset(&none);
    int n = -1;
    bool exact = false;
    if (wait == "poll" || wait == "ppoll") {
        pollfd q{fd, POLLOUT, 0};
        n = wait == "poll" ? poll(&q, 1, ms) : ppoll(&q, 1, &ts, &none);
        exact = q.revents == POLLOUT;
    } else if (wait == "select" || wait == "pselect") {
        fd_set writes;
        FD_ZERO(&writes);
        FD_SET(fd, &writes);
        timeval tv{ms / 1000, (ms % 1000) * 1000L};
        n = wait == "select" ? select(fd + 1, nullptr, &writes, nullptr, &tv)
                             : pselect(fd + 1, nullptr, &writes, nullptr, &ts, &none);
        exact = FD_ISSET(fd, &writes);
    } else {
        epoll_event ev{};
        n = wait == "epoll_wait"    ? epoll_wait(ep, &ev, 1, ms)
            : wait == "epoll_pwait" ? epoll_pwait(ep, &ev, 1, ms, &none)
                                    : epoll_pwait2(ep, &ev, 1, &ts, &none);
        exact = ev.events == EPOLLOUT && ev.data.u64 == static_cast<uint64_t>(fd);
    }
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    if (!sigismember(&after, SIGUSR2)) return -1;
    if (n == 1) return exact ? 1 : -1;
    return n;
}

int watchForWriting(int ep, int fd) {
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = static_cast<uint64_t>(fd);
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

// An event loop's questions about a connect in progress are answered at
// once, as the kernel answers them, and the socket is writable (by every
// wait) only once the port has answered. The port never answers
// SILENT_ADDRESS and answers DELAYED_ADDRESS late; a question that waited
// for an answer would hang the scenario past its deadline.
bool connectQuestionsAnsweredAtOnce() {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    REQUIRE(pthread_sigmask(SIG_BLOCK, &usr2, nullptr) == 0);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    const int quiet = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in never = ipv4(SILENT_ADDRESS, 9);
    REQUIRE(connect(quiet, reinterpret_cast<const sockaddr*>(&never), sizeof(never)) < 0 && errno == EINPROGRESS);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    REQUIRE(getpeername(quiet, reinterpret_cast<sockaddr*>(&peer), &len) < 0 && errno == ENOTCONN);
    REQUIRE(intOption(quiet, SOL_SOCKET, SO_ERROR) == 0);
    for (const std::string wait : WRITABLE_WAITS) {
        if (isEpoll(wait)) REQUIRE(watchForWriting(ep, quiet) == 0);
        if (waitWritable(wait, quiet, ep, 100) != 0) {
            failure = wait + " did not wait for the connect's answer";
            return false;
        }
        if (isEpoll(wait)) REQUIRE(epoll_ctl(ep, EPOLL_CTL_DEL, quiet, nullptr) == 0);
    }
    close(quiet);
    // Each wait reports the late answer as writable; the socket then is
    // connected and carries its stream.
    const sockaddr_in late = ipv4(DELAYED_ADDRESS, echoPort());
    for (const std::string wait : WRITABLE_WAITS) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        REQUIRE(connect(fd, reinterpret_cast<const sockaddr*>(&late), sizeof(late)) < 0 && errno == EINPROGRESS);
        REQUIRE(intOption(fd, SOL_SOCKET, SO_ERROR) == 0);
        if (isEpoll(wait)) REQUIRE(watchForWriting(ep, fd) == 0);
        if (waitWritable(wait, fd, ep, 10000) != 1) {
            failure = wait + " did not report the answered connect writable";
            return false;
        }
        if (wait == "poll") {
            // A program that goes straight to its stream (no SO_ERROR)
            // waits for reading and writing at once: the data comes.
            REQUIRE(send(fd, "x\n", 2, MSG_NOSIGNAL) == 2);
            pollfd q{fd, POLLIN | POLLOUT, 0};
            for (int i = 0; i < 500 && !(q.revents & POLLIN); ++i) {
                REQUIRE(poll(&q, 1, 200) >= 0);
                if (!(q.revents & POLLIN)) usleep(10000);  // writable at once: wait for the echo
            }
            REQUIRE(q.revents & POLLIN);
            char back[2];
            REQUIRE(recv(fd, back, sizeof(back), MSG_WAITALL) == 2);
        }
        REQUIRE(intOption(fd, SOL_SOCKET, SO_ERROR) == 0);
        len = sizeof(peer);
        REQUIRE(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && sameAddress(peer, DELAYED_ADDRESS, echoPort()));
        if (isEpoll(wait)) {
            // Connected: the registration is the program's own again.
            epoll_event ev{};
            REQUIRE(epoll_wait(ep, &ev, 1, 1000) == 1 && (ev.events & EPOLLOUT) && ev.data.u64 == static_cast<uint64_t>(fd));
            REQUIRE(epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr) == 0);
        }
        REQUIRE(fcntl(fd, F_SETFL, 0) == 0);
        REQUIRE(echoes(fd, 1 << 12));
        close(fd);
    }
    close(ep);
    return true;
}

int descriptorCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Descriptors a forked child gets back by closing fd (its exit status).
int freedInAChildByClosing(int fd) {
    const pid_t child = fork();
    if (child == 0) {
        const int before = descriptorCount();
        close(fd);
        _exit(before - descriptorCount());
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A forked child that closes a listener lets go of everything the library
// held for it, also when a thread of the parent was waiting in accept on
// it at the fork (that thread's hold on the record is not the child's):
// else the child keeps the port's listener alive until it exits.
bool childClosingAListenerLetsGoOfIt() {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    REQUIRE(setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0);
    const sockaddr_in at = ipv4(OWN_ADDRESS, LISTEN_PORT);
    REQUIRE(bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0);
    REQUIRE(listen(l, 4) == 0);
    const int alone = freedInAChildByClosing(l);
    REQUIRE(alone >= 1);
    std::atomic<int> accepted{-2};
    std::thread waiter([&] { accepted = accept(l, nullptr, nullptr); });
    usleep(200000);  // in accept by now
    const int whileAccepting = freedInAChildByClosing(l);
    waiter.join();  // the test connects once
    REQUIRE(accepted >= 0);
    close(accepted);
    close(l);
    if (whileAccepting != alone) {
        failure = "a child freed " + std::to_string(whileAccepting) + " descriptors closing the listener while a thread of the parent was in accept, " + std::to_string(alone) + " otherwise";
        return false;
    }
    return true;
}

// Records in an environment the program passes to exec (kept from before
// the library took them, or made up) never reach the new program: only
// the library writes them, for the sockets it has.
bool staleRecordsAreNotPassedOn() {
    int pair[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    const std::string fake = "KELVORIN_INTERCEPT_INHERITED=" + std::to_string(pair[0]) + ":2:0100000a:1f90:0200000a:1f90";
    const std::string scenario = std::string(SCENARIO_ENV) + "=stale_records_probe";
    const std::string preload = std::string("LD_PRELOAD=") + std::getenv("LD_PRELOAD");
    const std::string network = std::string("KELVORIN_INTERCEPT_NETWORK=") + std::getenv("KELVORIN_INTERCEPT_NETWORK");
    const std::string ranges = std::string("KELVORIN_INTERCEPT_RANGES=") + std::getenv("KELVORIN_INTERCEPT_RANGES");
    char* env[] = {const_cast<char*>(fake.c_str()), const_cast<char*>(scenario.c_str()),
                   const_cast<char*>(preload.c_str()), const_cast<char*>(network.c_str()),
                   const_cast<char*>(ranges.c_str()), nullptr};
    const std::string number = std::to_string(pair[0]);
    char* argv[] = {const_cast<char*>("stale_records_probe"), const_cast<char*>(number.c_str()), nullptr};
    const pid_t child = fork();
    REQUIRE(child >= 0);
    if (child == 0) {
        execve("/proc/self/exe", argv, env);
        _exit(127);
    }
    int status = -1;
    REQUIRE(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return true;
}

bool staleRecordsProbe() {
    REQUIRE(std::getenv("KELVORIN_INTERCEPT_INHERITED") == nullptr);
    REQUIRE(intOption(probeArgument, SOL_SOCKET, SO_DOMAIN) == AF_UNIX);  // no TCP socket made up
    return true;
}

// The program's end of a socket as the kernel sees it, past the library.
int kernelType(int fd) {
    int v = -1;
    socklen_t len = sizeof(v);
    return syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_TYPE, &v, &len) == 0 ? v : -1;
}

bool readableSoon(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

// The datagram checks against a UDP echo at 10.99.0.2:port (relayed to
// loopback). Every socket is taken over before it sends, so nothing leaves
// through the kernel towards the network's addresses.
bool datagramChecks(uint16_t port) {
    const sockaddr_in peer = ipv4(PEER_ADDRESS, port);
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&peer);
    char buf[70000];
    sockaddr_in name{};
    socklen_t len = sizeof(name);

    // Bound to the node's own address: taken over at bind.
    const int b = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in own = ipv4(OWN_ADDRESS, 0);
    REQUIRE(bind(b, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) == 0);
    REQUIRE(kernelType(b) == SOCK_SEQPACKET);
    REQUIRE(intOption(b, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM && intOption(b, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_UDP);
    REQUIRE(getsockname(b, reinterpret_cast<sockaddr*>(&name), &len) == 0 && name.sin_port != 0);
    REQUIRE(sameAddress(name, OWN_ADDRESS, ntohs(name.sin_port)));
    // Boundaries, sizes up to what loopback carries.
    const std::vector<size_t> sizes = {0, 1, 1400, 60000};
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<char> out(sizes[i], static_cast<char>('a' + i));
        REQUIRE(sendto(b, out.data(), out.size(), 0, to, sizeof(peer)) == static_cast<ssize_t>(out.size()));
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        REQUIRE(readableSoon(b));
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        REQUIRE(recvfrom(b, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen) ==
                static_cast<ssize_t>(sizes[i]));
        REQUIRE(sizes[i] == 0 || (buf[0] == static_cast<char>('a' + i) && buf[sizes[i] - 1] == buf[0]));
        REQUIRE(fromLen == sizeof(from) && sameAddress(from, PEER_ADDRESS, port));
    }
    std::vector<char> big(NETCON_DATAGRAM_PAYLOAD_MAX + 1);
    REQUIRE(sendto(b, big.data(), big.size(), 0, to, sizeof(peer)) == -1 && errno == EMSGSIZE);
    // Peek, then a cut read that says so.
    REQUIRE(sendto(b, "peek-trunc", 10, 0, to, sizeof(peer)) == 10);
    REQUIRE(readableSoon(b) && recv(b, buf, sizeof(buf), MSG_PEEK) == 10);
    iovec iov{buf, 4};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    REQUIRE(recvmsg(b, &m, 0) == 4 && (m.msg_flags & MSG_TRUNC) && std::memcmp(buf, "peek", 4) == 0);
    REQUIRE(recv(b, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
    // Several at once.
    mmsghdr v[2] = {};
    iovec parts[2] = {{const_cast<char*>("aa"), 2}, {const_cast<char*>("bbb"), 3}};
    for (int i = 0; i < 2; ++i) {
        v[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&peer);
        v[i].msg_hdr.msg_namelen = sizeof(peer);
        v[i].msg_hdr.msg_iov = &parts[i];
        v[i].msg_hdr.msg_iovlen = 1;
    }
    // Through the C library, and through syscall() as event libraries call
    // them.
    for (const bool raw : {false, true}) {
        REQUIRE((raw ? syscall(SYS_sendmmsg, b, v, 2, 0) : sendmmsg(b, v, 2, 0)) == 2);
        char got[2][8];
        mmsghdr r[2] = {};
        iovec into[2] = {{got[0], 8}, {got[1], 8}};
        for (int i = 0; i < 2; ++i) {
            r[i].msg_hdr.msg_iov = &into[i];
            r[i].msg_hdr.msg_iovlen = 1;
        }
        int received = 0;
        for (int round = 0; round < 50 && received < 2; ++round) {
            REQUIRE(readableSoon(b));
            const unsigned left = static_cast<unsigned>(2 - received);
            const int n = raw ? static_cast<int>(syscall(SYS_recvmmsg, b, r + received, left, MSG_WAITFORONE, nullptr))
                              : recvmmsg(b, r + received, left, MSG_WAITFORONE, nullptr);
            REQUIRE(n > 0);
            received += n;
        }
        REQUIRE(received == 2 && r[0].msg_len == 2 && r[1].msg_len == 3 && std::memcmp(got[1], "bbb", 3) == 0);
    }
    close(b);

    // A client: bound by the kernel to the wildcard and port 0, then
    // connected to the network.
    const int c = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in any = ipv4("0.0.0.0", 0);
    REQUIRE(bind(c, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0);
    REQUIRE(connect(c, to, sizeof(peer)) == 0);
    REQUIRE(kernelType(c) == SOCK_SEQPACKET);
    len = sizeof(name);
    REQUIRE(getpeername(c, reinterpret_cast<sockaddr*>(&name), &len) == 0 && sameAddress(name, PEER_ADDRESS, port));
    len = sizeof(name);
    REQUIRE(getsockname(c, reinterpret_cast<sockaddr*>(&name), &len) == 0 && name.sin_port != 0);
    REQUIRE(sameAddress(name, OWN_ADDRESS, ntohs(name.sin_port)));
    REQUIRE(write(c, "w", 1) == 1 && readableSoon(c) && read(c, buf, sizeof(buf)) == 1 && buf[0] == 'w');
    // A vector's parts make one datagram, and one datagram spreads over the
    // parts of a vector; a negative count is refused, as the kernel does.
    iovec outParts[2] = {{const_cast<char*>("ve"), 2}, {const_cast<char*>("ctor"), 4}};
    char head[3], rest[8];
    iovec inParts[2] = {{head, sizeof(head)}, {rest, sizeof(rest)}};
    REQUIRE(writev(c, outParts, 2) == 6 && readableSoon(c) && readv(c, inParts, 2) == 6);
    REQUIRE(std::memcmp(head, "vec", 3) == 0 && std::memcmp(rest, "tor", 3) == 0);
    volatile int negative = -1;  // not a constant, which the compiler would refuse itself
    REQUIRE(writev(c, outParts, negative) == -1 && errno == EINVAL);
    REQUIRE(readv(c, inParts, negative) == -1 && errno == EINVAL);
    REQUIRE(fcntl(c, F_SETFL, O_NONBLOCK) == 0);
    REQUIRE(recv(c, buf, sizeof(buf), 0) == -1 && errno == EAGAIN);
    // Its datagrams from a forked child.
    const pid_t pid = fork();
    if (pid == 0) _exit(send(c, "kid", 3, 0) == 3 ? 0 : 1);
    int status = 0;
    REQUIRE(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    REQUIRE(readableSoon(c) && recv(c, buf, sizeof(buf), 0) == 3 && std::memcmp(buf, "kid", 3) == 0);
    // It stays a connected UDP socket in a program exec'd with it.
    const pid_t execed = fork();
    if (execed == 0) {
        setenv(SCENARIO_ENV, "datagram_exec_probe", 1);
        execl("/proc/self/exe", "datagram_exec_probe", std::to_string(c).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    REQUIRE(waitpid(execed, &status, 0) == execed && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // connect(AF_UNSPEC) undoes the association.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    REQUIRE(connect(c, &unspec, sizeof(unspec)) == 0);
    len = sizeof(name);
    REQUIRE(getpeername(c, reinterpret_cast<sockaddr*>(&name), &len) == -1 && errno == ENOTCONN);
    REQUIRE(send(c, "x", 1, 0) == -1 && errno == EDESTADDRREQ);
    close(c);

    // An unbound socket's first send takes it over.
    const int u = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    REQUIRE(sendto(u, "one", 3, 0, to, sizeof(peer)) == 3);
    REQUIRE(kernelType(u) == SOCK_SEQPACKET);
    len = sizeof(name);
    REQUIRE(getsockname(u, reinterpret_cast<sockaddr*>(&name), &len) == 0 && name.sin_port != 0 &&
            name.sin_addr.s_addr == htonl(INADDR_ANY));
    REQUIRE(readableSoon(u) && recv(u, buf, sizeof(buf), 0) == 3);
    close(u);
    return true;
}

// Exec'd with a connected datagram socket at probeArgument.
bool datagramExecProbe() {
    const int c = probeArgument;
    REQUIRE(intOption(c, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM && intOption(c, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_UDP);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    REQUIRE(getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && sameAddress(peer, PEER_ADDRESS, ntohs(peer.sin_port)));
    char buf[16];
    REQUIRE(send(c, "exec", 4, 0) == 4 && readableSoon(c) && recv(c, buf, sizeof(buf), 0) == 4);
    REQUIRE(std::memcmp(buf, "exec", 4) == 0);
    return true;
}

bool datagramsThroughThePort() {
    // The echo is a kernel socket on loopback: the library leaves it alone.
    const int echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = ipv4("127.0.0.1", 0);
    socklen_t len = sizeof(at);
    REQUIRE(bind(echo, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0);
    REQUIRE(getsockname(echo, reinterpret_cast<sockaddr*>(&at), &len) == 0);
    std::atomic<bool> stop{false};
    std::thread echoer([&] {
        std::vector<char> buf(65536);
        while (!stop) {
            pollfd p{echo, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            const ssize_t n = recvfrom(echo, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n >= 0) sendto(echo, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    });
    const bool ok = datagramChecks(ntohs(at.sin_port));
    stop = true;
    echoer.join();
    close(echo);
    return ok;
}

const std::map<std::string, std::function<bool()>>& scenarios() {
    static const std::map<std::string, std::function<bool()>> all = {
        {"blocking_connect", blockingConnectCarriesStream},
        {"refused_connect", refusedConnectReportsErrno},
        {"nonblocking_connect", nonBlockingConnectCompletesLater},
        {"silent_connect", connectWithoutAnswerEndsWhenPortStops},
        {"dup_fork_exec", descriptorsFollowDupForkAndExec},
        {"close_mid_connect", closeMidConnectForgetsTheSocket},
        {"close_unseen", closeUnseenForgetsTheSocket},
        {"exec_probe", execProbe},
        {"threads", threadsConnectAtOnce},
        {"listen_own", [] { return listenerAcceptsPolled(OWN_ADDRESS, 2); }},
        {"listen_any", [] { return listenerAcceptsPolled("0.0.0.0", 1); }},
        {"listen_idle", idleListenerIsNotReadable},
        {"port_down", portDownIsNetworkDown},
        {"listener_dropped", droppedListenerFailsAndGoesQuiet},
        {"kernel_sockets", otherSocketsStayTheKernels},
        {"signal_fork_stress", signalAndForkStress},
        {"errno_kept", errnoKeptOnSuccess},
        {"close_everything", listenerSurvivesClosingEverythingElse},
        {"connect_questions", connectQuestionsAnsweredAtOnce},
        {"stale_records", staleRecordsAreNotPassedOn},
        {"stale_records_probe", staleRecordsProbe},
        {"child_closes_listener", childClosingAListenerLetsGoOfIt},
        {"datagrams", datagramsThroughThePort},
        {"datagram_exec_probe", datagramExecProbe},
    };
    return all;
}

// Runs before the test program's main when started as a scenario child.
__attribute__((constructor)) void runScenarioIfAsked(int argc, char** argv) {
    const char* name = std::getenv(SCENARIO_ENV);
    if (!name) return;
    // glibc passes argc and argv to constructors as it does to main, which lets the probe read its
    // argument this early.
    if (argc > 1) probeArgument = std::atoi(argv[1]);
    auto it = scenarios().find(name);
    // Status 3 separates a name missing from the table from a scenario that failed, which gives 1.
    if (it == scenarios().end()) _exit(3);
    const bool ok = it->second();
    if (!ok) std::fprintf(stderr, "scenario %s: %s\n", name, failure.c_str());
    std::fflush(stderr);
    // Leaves without entering main, so the child does not run the test suite itself. _exit does
    // not flush stdio, hence the fflush before it.
    _exit(ok ? 0 : 1);
}

// ---- The test side --------------------------------------------------------

// A loopback echo server: the far end of connections that leave through
// the relay.
class EchoServer {
public:
    EchoServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = ipv4("127.0.0.1", 0);
        socklen_t len = sizeof(a);
        // If any of these calls fails, port_ stays 0 and connections to the server fail later.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(listener_, 64) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
        // Started last, when the listener is ready and all members are built, including workers_,
        // which is declared after thread_ and used by run.
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        // The order matters: joining the accept thread first means workers_ can no longer grow
        // while it is walked, and the listener is closed only when nothing polls it.
        stop_ = true;
        thread_.join();
        for (std::thread& t : workers_) t.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 100 ms limit lets the loop look at stop_ regularly, so the destructor does not
            // wait on a silent listener.
            if (poll(&p, 1, 100) != 1) continue;
            const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // c is captured by value, since the variable is gone in the next round while the
            // worker still uses the descriptor. The worker owns it and closes it.
            workers_.emplace_back([this, c] {
                char buf[65536];
                while (!stop_) {
                    pollfd q{c, POLLIN, 0};
                    if (poll(&q, 1, 100) != 1) continue;
                    const ssize_t n = recv(c, buf, sizeof(buf), 0);
                    if (n <= 0) break;
                    // send may take only part of the data, so s advances until all n bytes are
                    // back on their way.
                    for (ssize_t s = 0; s < n;) {
                        const ssize_t w = send(c, buf + s, static_cast<size_t>(n - s), MSG_NOSIGNAL);
                        if (w <= 0) break;
                        s += w;
                    }
                }
                close(c);
            });
        }
    }
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

class InterceptTest : public ::testing::Test {
protected:
    // Starts the scenario in a preloaded child; wait() collects it.
    void start(const std::string& scenario, const std::vector<std::string>& extraEnv = {}, uint64_t networkId = 0) {
        std::vector<std::string> env = {
            std::string(SCENARIO_ENV) + "=" + scenario,
            std::string(ECHO_PORT_ENV) + "=" + std::to_string(echo_.port()),
        };
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // A networkId of 0 stands for the fixture's own network. The child runs this same binary,
        // where the scenario variable sends it into runScenarioIfAsked.
        child_ = std::make_unique<kvtest::PreloadedChild>(networkId ? networkId : networkId_,
                                                          std::vector<std::string>{"/proc/self/exe"}, env);
    }

    // Needs a start() before it, as child_ is empty until then.
    kvtest::ChildResult wait() { return child_->wait(SCENARIO_DEADLINE_S); }

    void expectPasses(const std::string& scenario, const std::vector<std::string>& extraEnv = {}) {
        start(scenario, extraEnv);
        const kvtest::ChildResult r = wait();
        // EXPECT rather than ASSERT, so that a loop over scenarios goes on to the next after a
        // failure.
        EXPECT_TRUE(r.exitedWith(0)) << scenario << ": " << r.output;
    }

    // Connects from outside to the program's listener on the network and
    // checks the line comes back.
    void talkToListener(const std::string& line) {
        // The child starts on its own schedule, so this waits up to 10 s for its listen to reach
        // the relay; 0 means it did not.
        const uint16_t real = port_.realPort(LISTEN_PORT, 10000);
        ASSERT_NE(real, 0) << "the program never listened";
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = ipv4("127.0.0.1", real);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
        ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        std::string back(line.size(), '\0');
        // MSG_WAITALL gathers the whole line even if it arrives in pieces.
        ASSERT_EQ(recv(fd, &back[0], back.size(), MSG_WAITALL), static_cast<ssize_t>(line.size()));
        EXPECT_EQ(back, line);
        close(fd);
    }

    // Must be declared before port_, whose initializer uses it. Members are destroyed in reverse
    // order, so child_ goes before the relay and the echo server it talks to.
    uint64_t networkId_ = kvtest::randomNetworkId();
    EchoServer echo_;
    kvtest::InterceptRelayPort port_{networkId_};
    std::unique_ptr<kvtest::PreloadedChild> child_;
};

TEST_F(InterceptTest, ProgramSocketCallsWorkThroughThePort) {
    // One row per behaviour a program relies on; each runs in its own process.
    for (const char* scenario :
         {"blocking_connect", "refused_connect", "nonblocking_connect", "dup_fork_exec", "threads", "listen_idle",
          "close_mid_connect", "close_unseen", "errno_kept", "connect_questions", "stale_records", "datagrams"}) {
        SCOPED_TRACE(scenario);
        expectPasses(scenario);
    }
    EXPECT_GT(port_.connections(), 10);
}

TEST_F(InterceptTest, ForkedChildClosingAListenerLetsGoOfItWhileAParentThreadAccepts) {
    start("child_closes_listener");
    // Once the program has forked (200 ms after its thread began to accept):
    // a connection taken earlier would find no thread in accept at the fork,
    // and the test would pass without showing anything.
    ASSERT_NE(port_.realPort(LISTEN_PORT, 10000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    talkToListener("");
    const kvtest::ChildResult r = wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
}

TEST_F(InterceptTest, ListenerOnOwnAddressAcceptsWhenPolled) {
    start("listen_own");
    talkToListener("first connection\n");
    // listen_own serves exactly two connections one after the other, so both calls are needed for
    // the child to finish.
    talkToListener("second connection\n");
    const kvtest::ChildResult r = wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
}

TEST_F(InterceptTest, WildcardBindListensOnNetworkOnlyWithTheSetting) {
    start("listen_any", {"KELVORIN_INTERCEPT_ANY=1"});
    talkToListener("through the network\n");
    const kvtest::ChildResult r = wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
    // Without it, loopback and wildcard sockets never reach the port.
    const int before = port_.rpcConnections();
    expectPasses("kernel_sockets");
    // expectPasses has already waited for the child to end, so the count is final.
    EXPECT_EQ(port_.rpcConnections(), before);
}

TEST_F(InterceptTest, ListenerThePortDropsFailsInsteadOfSpinning) {
    start("listener_dropped");
    // The child must be listening before the drop, or there would be no listener for the relay to
    // end.
    ASSERT_NE(port_.realPort(LISTEN_PORT, 10000), 0);
    port_.dropAll();
    const kvtest::ChildResult r = wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
}

TEST_F(InterceptTest, ProgramClosingEveryDescriptorLeavesTheLibrarysOwn) {
    start("close_everything");
    talkToListener("after the close loop\n");
    const kvtest::ChildResult r = wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
}

TEST_F(InterceptTest, NetworkWithoutPortGivesNetworkDown) {
    // Flipping the lowest bit names a different network, for which this fixture starts no relay.
    start("port_down", {}, networkId_ ^ 1);
    const kvtest::ChildResult r = wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
}

// When another user holds the shared path, the service listens in its home
// and the launcher passes that path on; the library must use it, and only
// it (a program on the shared path would reach another user's listener).
TEST_F(InterceptTest, PathPassedByTheLauncherIsTheOneUsed) {
    char relayPath[NETCON_RPC_PATH_MAX];
    std::snprintf(relayPath, sizeof(relayPath), NETCON_RPC_PATH_FORMAT, static_cast<unsigned long long>(networkId_));
    const struct {
        const char* label;
        uint64_t network;
        std::string path;
        const char* scenario;
    } rows[] = {
        {"the port only at the path passed", networkId_ ^ 2, relayPath, "blocking_connect"},
        {"nothing at the path passed, the port at the shared one", networkId_, "/proc/self/nonexistent-rpc",
         "port_down"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        start(row.scenario, {std::string(NETCON_RPC_PATH_VARIABLE) + "=" + row.path}, row.network);
        const kvtest::ChildResult r = wait();
        EXPECT_TRUE(r.exitedWith(0)) << r.output;
    }
}

TEST_F(InterceptTest, SocketsClosedFromASignalHandlerWhileThreadsConnectAndForkNeverHang) {
    start("signal_fork_stress");
    const kvtest::ChildResult r = wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
}

TEST_F(InterceptTest, LongSignalAndForkStressOfTenThousandIterations) {
    const char* v = std::getenv("KV_LONG_TESTS");
    if (!v || std::string(v) != "1") GTEST_SKIP() << "set KV_LONG_TESTS=1";
    start("signal_fork_stress", {"KV_INTERCEPT_ITERATIONS=10000"});
    const kvtest::ChildResult r = child_->wait(600);
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
    std::printf("%s", r.output.c_str());
}

// A vfork child runs in the parent's memory: what the library does between
// vfork and exec (dup2 onto the child's standard output, closing the rest)
// must leave the parent's sockets as they were, also while another thread
// waits in an RPC.
TEST_F(InterceptTest, VforkedChildrenLeaveTheParentsSocketsAlone) {
    const std::string python = kvtest::findProgram("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    child_ = std::make_unique<kvtest::PreloadedChild>(
        networkId_, std::vector<std::string>{python, std::string(KV_SOURCE_DIR) + "/tests/netcon/programs/vfork_exec.py",
                                             PEER_ADDRESS, std::to_string(echo_.port()), SILENT_ADDRESS, "50"});
    const kvtest::ChildResult r = wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
}

TEST_F(InterceptTest, ConnectInProgressEndsWhenThePortStops) {
    start("silent_connect");
    // The connect is owed an answer that never comes; the port stopping
    // must end it with an error instead of a hang.
    for (int i = 0; i < 50 && port_.rpcConnections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An accepted RPC connection does not yet mean the connect request was sent, so a short pause
    // lets it become pending before the drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port_.dropAll();
    const kvtest::ChildResult r = wait();
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
}

}  // namespace
