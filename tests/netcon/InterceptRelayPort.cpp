#include "netcon/InterceptRelayPort.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "netcon/NetconRpcProtocol.h"

namespace kvtest {

namespace {

// Bounds how long relay() and listenLoop() take to notice stopping_ when their sockets are idle.
constexpr int RELAY_POLL_MS = 100;

// A stream socket may deliver a message in pieces, so this reads on until size bytes are in. It
// returns false if the peer closes first, even after part of the message.
bool readExact(int fd, void* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = recv(fd, static_cast<char*>(buf) + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void reply(int rpc, int32_t rv, int32_t err) {
    // The send result is dropped and MSG_NOSIGNAL set, so a program that has gone away does not
    // end the test process with SIGPIPE; the next read on the RPC socket finds out instead.
    NetconRpcRetval r{RPC_RETVAL, rv, err};
    (void)!send(rpc, &r, sizeof(r), MSG_NOSIGNAL);
}

void pass(int rpc, int fd) {
    // On a stream socket, passed descriptors need at least one byte of ordinary data to travel
    // with.
    char byte = NETCON_RPC_FD_BYTE;
    struct iovec iov = {&byte, 1};
    // The union gives the control buffer the alignment cmsghdr needs, which a plain char array
    // does not promise.
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    (void)!sendmsg(rpc, &msg, MSG_NOSIGNAL);
}

size_t payloadSize(int8_t command) {
    switch (command) {
        case RPC_CONNECT: return NETCON_RPC_SIZE_CONNECT - NETCON_RPC_HEADER_SIZE;
        case RPC_BIND: return NETCON_RPC_SIZE_BIND - NETCON_RPC_HEADER_SIZE;
        case RPC_LISTEN: return NETCON_RPC_SIZE_LISTEN - NETCON_RPC_HEADER_SIZE;
        case RPC_MAP: return NETCON_RPC_SIZE_MAP - NETCON_RPC_HEADER_SIZE;
        case RPC_MAP_REQ: return NETCON_RPC_SIZE_MAP_REQ - NETCON_RPC_HEADER_SIZE;
        case RPC_SOCKET_EX: return NETCON_RPC_SIZE_SOCKET_EX - NETCON_RPC_HEADER_SIZE;
        case RPC_CONNECT_EX: return NETCON_RPC_SIZE_CONNECT_EX - NETCON_RPC_HEADER_SIZE;
        case RPC_BIND_EX: return NETCON_RPC_SIZE_BIND_EX - NETCON_RPC_HEADER_SIZE;
        case RPC_NAMES: return NETCON_RPC_SIZE_NAMES - NETCON_RPC_HEADER_SIZE;
        default: return 0;
    }
}

int hostListener(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back after
    // the bind. Parallel tests can thus listen on the same virtual port without clashing.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0 || listen(fd, 64) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

NetconRpcAddress relayAddress(uint8_t last, uint16_t portBe) {
    NetconRpcAddress a{};
    a.family = AF_INET;
    a.port_be = portBe;
    const uint8_t bits[4] = {10, 99, 0, last};
    std::memcpy(a.addr, bits, 4);
    return a;
}

}  // namespace

// A datagram socket's peer as RPC_CONNECT_EX set it (port, big-endian; 0
// for none), read by its relay thread.
struct InterceptRelayPort::Peer {
    std::atomic<uint16_t> portBe{0};
};

InterceptRelayPort::InterceptRelayPort(uint64_t networkId) {
    char path[NETCON_RPC_PATH_MAX];
    std::snprintf(path, sizeof(path), NETCON_RPC_PATH_FORMAT, static_cast<unsigned long long>(networkId));
    path_ = path;
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind fails if the path already exists, so two ports with the same id cannot coexist; the
    // destructor unlinks the path.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || listen(listener_, 64) < 0 ||
        pipe2(stopPipe_, O_CLOEXEC) < 0) {
        throw std::runtime_error("relay port: cannot listen at " + path_);
    }
    // Started last, because the thread polls the listener and the stop pipe at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

InterceptRelayPort::~InterceptRelayPort() {
    stopping_ = true;
    (void)!write(stopPipe_[1], "x", 1);
    // The byte in the pipe wakes the accept thread from its endless poll. It must be joined before
    // threads_ is walked, since it is the one that appends to that vector.
    acceptThread_.join();
    // Wakes serving threads blocked in recv or send, without which the joins below could hang.
    dropAll();
    for (std::thread& t : threads_) t.join();
    close(listener_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    unlink(path_.c_str());
}

void InterceptRelayPort::track(int fd) {
    std::lock_guard<std::mutex> g(lock_);
    open_.push_back(fd);
}

void InterceptRelayPort::closeTracked(int fd) {
    {
        // Forgotten first and closed after: in the other order the number could be reused by a new
        // descriptor, and dropAll() would shut down that one.
        std::lock_guard<std::mutex> g(lock_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }
    close(fd);
}

void InterceptRelayPort::dropAll() {
    std::lock_guard<std::mutex> g(lock_);
    // shutdown wakes the threads blocked on these; each closes its own.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
}

uint16_t InterceptRelayPort::realPort(uint16_t virtualPort, int timeoutMs) {
    std::unique_lock<std::mutex> g(lock_);
    // The predicate covers a listener registered before the call as well as spurious wakeups. A
    // timeout leaves the lookup below without an entry and gives 0.
    changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return listeners_.count(virtualPort) > 0; });
    auto it = listeners_.find(virtualPort);
    return it == listeners_.end() ? 0 : it->second;
}

void InterceptRelayPort::acceptLoop() {
    while (!stopping_) {
        struct pollfd p[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int rpc = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (rpc < 0) continue;
        ++rpcConnections_;
        track(rpc);
        // Finished threads stay in the vector until the destructor joins them.
        threads_.emplace_back([this, rpc] { serve(rpc); });
    }
}

// One RPC connection; like the real port, its current socket is the one
// its last RPC_SOCKET made.
void InterceptRelayPort::serve(int rpc) {
    int current = -1;  // the port's end of the current socket
    int32_t currentNumber = -1;  // the number the program said it holds it under
    uint16_t boundPort = 0;
    bool datagram = false;    // the current socket is a datagram socket
    int datagramHost = -1;    // its host UDP socket once bound
    Peer peer;
    std::thread datagramRelay;
    for (;;) {
        NetconRpcHeader h;
        if (!readExact(rpc, &h, sizeof(h))) break;
        unsigned char payload[64] = {};
        const size_t size = payloadSize(h.command);
        if (size && !readExact(rpc, payload, size)) break;
        if (h.command == RPC_SOCKET_EX) {
            NetconRpcSocketExPayload p;
            std::memcpy(&p, payload, sizeof(p));
            int pair[2];
            const int kind = p.type == SOCK_DGRAM ? SOCK_SEQPACKET : SOCK_STREAM;
            if (socketpair(AF_UNIX, kind | SOCK_CLOEXEC, 0, pair) < 0) break;
            pass(rpc, pair[1]);
            close(pair[1]);
            current = pair[0];
            datagram = p.type == SOCK_DGRAM;
            track(current);
        } else if (datagram && h.command == RPC_BIND_EX && current >= 0 && datagramHost < 0) {
            datagramHost = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(at);
            if (datagramHost < 0 || bind(datagramHost, reinterpret_cast<sockaddr*>(&at), sizeof(at)) < 0 ||
                getsockname(datagramHost, reinterpret_cast<sockaddr*>(&at), &len) < 0) {
                reply(rpc, -1, errno);
                continue;
            }
            boundPort = ntohs(at.sin_port);
            track(datagramHost);
            reply(rpc, boundPort, 0);
            ++connections_;
            datagramRelay = std::thread([this, app = current, host = datagramHost, peer = &peer] {
                relayDatagrams(app, host, peer);
            });
            current = -1;  // closed by the relay
        } else if (datagram && h.command == RPC_CONNECT_EX) {
            NetconRpcAddrExPayload p;
            std::memcpy(&p, payload, sizeof(p));
            peer.portBe = p.addr.family == AF_UNSPEC ? 0 : p.addr.port_be;
            reply(rpc, 0, 0);
        } else if (h.command == RPC_NAMES) {
            NetconRpcNamesReply r{};
            r.tag = RPC_NAMES_REPLY;
            r.local = relayAddress(1, htons(boundPort));
            if (peer.portBe) r.peer = relayAddress(2, peer.portBe);
            (void)!send(rpc, &r, sizeof(r), MSG_NOSIGNAL);
        } else if (h.command == RPC_SOCKET) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) break;
            pass(rpc, pair[1]);
            close(pair[1]);
            current = pair[0];
            track(current);
        } else if (h.command == RPC_CONNECT || h.command == RPC_BIND) {
            NetconRpcAddrPayload p;
            std::memcpy(&p, payload, sizeof(p));
            const uint16_t port = ntohs(p.addr.port_be);
            if (h.command == RPC_BIND) {
                std::lock_guard<std::mutex> g(lock_);
                const bool taken = listeners_.count(port) > 0;
                if (!taken) boundPort = port;
                reply(rpc, taken ? -1 : 0, taken ? EADDRINUSE : 0);
                continue;
            }
            if (p.addr.addr[3] == 3) continue;  // never answered
            if (p.addr.addr[3] == 4) std::this_thread::sleep_for(std::chrono::milliseconds(RELAY_DELAYED_CONNECT_MS));
            const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = p.addr.port_be;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(host, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
                reply(rpc, -1, errno);
                close(host);
                continue;
            }
            reply(rpc, 0, 0);
            ++connections_;
            track(host);
            const int app = current;
            current = -1;
            relay(app, host);
            break;  // the connection's RPC socket carries nothing more
        } else if (h.command == RPC_LISTEN && current >= 0) {
            uint16_t real = 0;
            const int hl = hostListener(&real);
            if (hl < 0) {
                reply(rpc, -1, ENOBUFS);
                continue;
            }
            track(hl);
            // Answered first: a test that sees the listener may act on the
            // program at once.
            reply(rpc, 0, 0);
            {
                std::lock_guard<std::mutex> g(lock_);
                listeners_[boundPort] = real;
            }
            changed_.notify_all();
            listenLoop(rpc, current, hl, boundPort, currentNumber);
            current = -1;  // closed there
            break;
        } else if (h.command == RPC_MAP_REQ) {
            reply(rpc, 1, 0);
        } else if (h.command == RPC_MAP) {
            std::memcpy(&currentNumber, payload, sizeof(currentNumber));
        }
    }
    if (current >= 0) closeTracked(current);
    // As the port: a datagram socket lives while the program holds it.
    if (datagramRelay.joinable()) datagramRelay.join();
    closeTracked(rpc);
}

// Datagrams both ways until the program closes its end (or the port
// stops); each message on the program's side is led by its address.
void InterceptRelayPort::relayDatagrams(int app, int host, Peer* peer) {
    char buf[NETCON_DATAGRAM_HEADER_SIZE + 65536];
    for (;;) {
        struct pollfd p[2] = {{app, POLLIN, 0}, {host, POLLIN, 0}};
        if (poll(p, 2, RELAY_POLL_MS) < 0 && errno != EINTR) break;
        if (stopping_) break;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(app, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n >= NETCON_DATAGRAM_HEADER_SIZE) {
                NetconRpcAddress to;
                std::memcpy(&to, buf, sizeof(to));
                struct sockaddr_in dest{};
                dest.sin_family = AF_INET;
                dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                dest.sin_port = to.family == AF_UNSPEC ? peer->portBe.load() : to.port_be;
                (void)!sendto(host, buf + sizeof(to), static_cast<size_t>(n) - sizeof(to), 0,
                              reinterpret_cast<sockaddr*>(&dest), sizeof(dest));
            }
        }
        if (p[1].revents & POLLIN) {
            struct sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(host, buf + NETCON_DATAGRAM_HEADER_SIZE, sizeof(buf) - NETCON_DATAGRAM_HEADER_SIZE,
                                       MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            const uint16_t only = peer->portBe.load();
            if (n >= 0 && (only == 0 || only == from.sin_port)) {
                const NetconRpcAddress source = relayAddress(2, from.sin_port);
                std::memcpy(buf, &source, sizeof(source));
                (void)!send(app, buf, static_cast<size_t>(n) + sizeof(source), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
        }
    }
    closeTracked(app);
    closeTracked(host);
}

// Each host connection to the listener becomes a passed descriptor, after
// the signal byte on the listener's data socket.
void InterceptRelayPort::listenLoop(int rpc, int appListener, int hl, uint16_t virtualPort, int32_t listenerNumber) {
    std::vector<std::thread> relays;
    for (;;) {
        struct pollfd p[3] = {{hl, POLLIN, 0}, {appListener, POLLIN, 0}, {rpc, POLLIN, 0}};
        if (poll(p, 3, RELAY_POLL_MS) < 0 && errno != EINTR) break;
        // The program is not expected to write on its listener socket, so readability there is
        // taken as end of file.
        if (stopping_ || (p[1].revents & (POLLIN | POLLHUP))) break;  // the program closed its listener
        if (p[0].revents & (POLLERR | POLLHUP)) break;
        if (p[2].revents & POLLIN) {
            // As the port: an accepted connection mapped under the number
            // the listener is known by makes the port signal the listener.
            NetconRpcFdMsg m;
            if (!readExact(rpc, &m, sizeof(m))) break;
            if (m.h.command == RPC_MAP && m.p.fd == listenerNumber) (void)!send(appListener, "z", 1, MSG_NOSIGNAL);
        }
        if (!(p[0].revents & POLLIN)) continue;
        const int host = accept4(hl, nullptr, nullptr, SOCK_CLOEXEC);
        if (host < 0) continue;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
            close(host);
            continue;
        }
        track(host);
        track(pair[0]);
        (void)!send(appListener, "z", 1, MSG_NOSIGNAL);
        // The pair's other end goes to the program over the RPC socket; the local copy is then
        // closed so that relay() sees the program's close.
        pass(rpc, pair[1]);
        close(pair[1]);
        ++connections_;
        // The descriptors are captured by value, because pair and host are gone at the next turn
        // of the loop.
        relays.emplace_back([this, a = pair[0], host] { relay(a, host); });
    }
    // Accepted connections outlive the listener's close and run to their end here. Destroying a
    // thread that is still joinable would terminate the process.
    for (std::thread& t : relays) t.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        listeners_.erase(virtualPort);
    }
    closeTracked(appListener);
    closeTracked(hl);
}

// Bytes both ways until either side ends; then both close, as the port
// closes a connection.
void InterceptRelayPort::relay(int app, int host) {
    char buf[65536];
    for (;;) {
        struct pollfd p[2] = {{app, POLLIN, 0}, {host, POLLIN, 0}};
        if (poll(p, 2, RELAY_POLL_MS) < 0 && errno != EINTR) break;
        if (stopping_) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            // A hang-up is handled by reading too, so bytes still queued are delivered before recv
            // returns 0 and ends the relay.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Does not block even if the readiness poll reported has vanished; the EAGAIN case
            // then returns to polling.
            const ssize_t n = recv(p[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                done = true;
                break;
            }
            const int to = p[1 - i].fd;
            // send may take part of the buffer: of 65536 bytes it might take 40000, and the next
            // turn sends the other 25536. It blocks while the receiver is slow, holding up both
            // directions, until there is room or dropAll() shuts the socket down.
            for (ssize_t sent = 0; sent < n && !done;) {
                const ssize_t w = send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) done = true; else sent += w;
            }
        }
        if (done) break;
    }
    closeTracked(app);
    closeTracked(host);
}

}  // namespace kvtest
