#ifndef KV_HOST_PHY_HPP
#define KV_HOST_PHY_HPP

#include "host/PhySocket.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv {

// Single-threaded select() loop turning readiness into calls on a handler.
//
// HANDLER may be the handler class or a pointer to it (Phy<Host> and
// Phy<Host*> are the same loop). The handler must provide all of these,
// empty where it does not care; `uptr` is always the address of the
// socket's user pointer and data is valid only during the call:
//
//   void phyOnDatagram(PhySocket* s, void** uptr, const struct sockaddr* from,
//                      void* data, unsigned long len);
//   void phyOnTcpConnect(PhySocket* s, void** uptr, bool success);
//   void phyOnTcpAccept(PhySocket* listener, void** listenerUptr,
//                       PhySocket* s, void** uptr, const struct sockaddr* from);
//   void phyOnTcpClose(PhySocket* s, void** uptr);
//   void phyOnTcpData(PhySocket* s, void** uptr, void* data, unsigned long len);
//   void phyOnTcpWritable(PhySocket* s, void** uptr);
//   void phyOnFileDescriptorActivity(PhySocket* s, void** uptr,
//                                    bool readable, bool writable);
//   void phyOnUnixAccept(PhySocket* listener, void** listenerUptr,
//                        PhySocket* s, void** uptr);
//   void phyOnUnixClose(PhySocket* s, void** uptr);
//   void phyOnUnixData(PhySocket* s, void** uptr, void* data, unsigned long len);
//
// Threads: everything except wake() runs on the thread that calls poll()
// (or under a lock the owner also holds around poll()). Handlers run inside
// poll() on that thread.
//
// Inside a callback the handler may open sockets, change interest and close
// any socket, including the one the callback is about; a closed record stays
// readable until the pass reaches it. It must not call poll() or destroy the
// loop. Exceptions escaping a callback are dropped; the pass goes on.
//
// Every creating operation returns nullptr on failure and never throws; a
// descriptor it made is closed again. Creation fails once socketCount()
// reaches SOCKET_LIMIT (closed records not yet dropped still count) and for
// descriptors that do not fit the 1024-bit interest sets.
template <typename HANDLER>
class Phy {
public:
    using Handler = std::remove_pointer_t<HANDLER>;

    static constexpr unsigned SOCKET_LIMIT = 1024;
    // One recv() fills at most this much, so no data call sees more.
    static constexpr unsigned READ_CHUNK = 131072;
    // Datagrams taken from a UDP socket per system call. Each has a slot
    // that holds the largest UDP payload, so none is ever cut; slots are
    // reserved at the first openUdp and only the pages a datagram fills
    // become resident. A socket whose owner turned UDP_GRO on may fill a
    // slot with a run of datagrams the kernel joined; they are handed to
    // phyOnDatagram one by one, as they were sent.
    static constexpr unsigned UDP_BATCH = 32;
    static constexpr unsigned UDP_SLOT_BYTES = 65536;
    // A poll that waited this long and found nothing ends a busy spell: the
    // pages the spell's reads filled in the read buffer and the slots go
    // back to the kernel (the next reads fault in fresh ones), so an idle
    // node does not keep up to 2 MiB of a past burst.
    static constexpr uint64_t QUIET_RELEASE_MS = 100;

    // Throws std::runtime_error("unable to create pipes for select() abort"),
    // or std::bad_alloc for the read buffer.
    Phy(Handler* handler, bool noDelay, bool noUdpChecksum);
    // Closes every open record with handler calls, so the handler must
    // still be alive.
    ~Phy();
    Phy(const Phy&) = delete;
    Phy& operator=(const Phy&) = delete;

    // Address families AF_INET and AF_INET6 only.
    PhySocket* openUdp(const struct sockaddr* localAddress, void* uptr);
    PhySocket* openTcpListener(const struct sockaddr* localAddress, void* uptr);
    // A connect that completes at once calls phyOnTcpConnect(true) before
    // returning; otherwise the outcome arrives through poll().
    PhySocket* connectTcp(const struct sockaddr* remoteAddress, void* uptr);
    // Replaces any file at path; closing the listener deletes the path.
    PhySocket* openUnixListener(const char* path, void* uptr);
    // Watches for reading; the blocking mode is left as it is.
    PhySocket* adopt(int descriptor, void* uptr);

    void watchReadable(PhySocket* s, bool watch);
    void watchWritable(PhySocket* s, bool watch);

    // No-op for nullptr or a closed record. Never closes an Adopted
    // descriptor. With callHandlers, reports phyOnTcpConnect(false),
    // phyOnTcpClose or phyOnUnixClose by kind; the record is already
    // Closed during that call.
    void close(PhySocket* s, bool callHandlers);

    // Makes a waiting poll() return. Safe from any thread and from signal
    // handlers: it only writes one byte to a non-blocking pipe.
    void wake() noexcept;

    // One pass: wait for readiness (0 = without limit) and serve it. True
    // when something was ready.
    bool poll(uint64_t timeoutMs);
    // One pass that does not wait.
    bool pollReady();

    // Bytes of the read buffer and the receive slots now resident.
    size_t residentBufferBytes() const;

    // Records in the list, closed ones not yet dropped included.
    unsigned socketCount() const { return static_cast<unsigned>(sockets_.size()); }

private:
    template <typename F>
    static void guarded(F&& f) noexcept {
        try { f(); } catch (...) {}
    }
    static bool fits(int fd) { return fd >= 0 && fd < FD_SETSIZE; }
    static socklen_t addressLength(const struct sockaddr* a);
    static void setFlag(int fd, int level, int option, int value) {
        ::setsockopt(fd, level, option, &value, sizeof(value));
    }
    static void setNonBlocking(int fd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // A new socket, or -1; one select cannot watch is closed at once.
    static int newSocket(int family, int type) {
        const int fd = ::socket(family, type, 0);
        if (fd < 0 || fits(fd)) return fd;
        ::close(fd);
        return -1;
    }
    // A non-blocking stream socket with the options both TCP ends share, or -1.
    int newTcpSocket(int family) const {
        const int fd = newSocket(family, SOCK_STREAM);
        if (fd < 0) return -1;
        if (family == AF_INET6) setFlag(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
        setFlag(fd, SOL_SOCKET, SO_REUSEADDR, 1);
        setFlag(fd, IPPROTO_TCP, TCP_NODELAY, noDelay_ ? 1 : 0);
        setNonBlocking(fd);
        return fd;
    }
    // Appends a record for fd with read interest; nullptr (fd closed unless
    // adopted) if the list cannot grow.
    PhySocket* add(int fd, PhySocketKind kind, void* uptr,
                   const void* address, socklen_t addressLength);
    bool full() const { return destroying_ || sockets_.size() >= SOCKET_LIMIT; }
    void raiseHighest(int fd) { if (fd > highest_) highest_ = fd; }
    void recomputeHighest();
    void serve(PhySocket& s, const fd_set& r, const fd_set& w, char* buffer);
    // Every datagram queued on s, in batches, until it is drained or
    // closed by a callback.
    void serveDatagrams(PhySocket& s);
    // select() with this timeout (null: none), then serve what is ready.
    bool serveReady(struct timeval* timeout);
    void acceptOne(PhySocket& listener, bool isUnix);

    Handler* handler_;
    const bool noDelay_;
    const bool noUdpChecksum_;
    std::list<PhySocket> sockets_;  // stable addresses; appended in order
    fd_set readInterest_;
    fd_set writeInterest_;
    int highest_ = -1;
    int pipeRead_ = -1;
    int pipeWrite_ = -1;
    // Held open so that a listener can still accept (and refuse) when the
    // process is out of descriptors; -1 while it cannot be reopened.
    int spare_ = -1;
    bool listenersResting_ = false;  // read interest of listeners dropped at EMFILE
    uint64_t pass_ = 0;
    bool destroying_ = false;
    // Shared by every read of a pass; per loop, never static, because each
    // port thread runs a loop of its own.
    std::unique_ptr<char[]> readBuffer_;
    // The receive batch, made with the first UDP socket (a port's loop never
    // has one). Per loop for the same reason as readBuffer_.
    struct DatagramBatch {
        mmsghdr messages[UDP_BATCH];
        iovec parts[UDP_BATCH];
        struct sockaddr_storage from[UDP_BATCH];
        struct Control {
            alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
        } controls[UDP_BATCH];
        std::unique_ptr<char[]> slots;
    };
    std::unique_ptr<DatagramBatch> datagrams_;
    bool buffersUsed_ = false;  // a pass served something since the last release
    void releaseBuffers();
    // The whole pages inside [p, p + n), as a start and a length.
    static std::pair<char*, size_t> innerPages(char* p, size_t n);
};

// ---- implementation ------------------------------------------------------

template <typename HANDLER>
Phy<HANDLER>::Phy(Handler* handler, bool noDelay, bool noUdpChecksum)
    : handler_(handler), noDelay_(noDelay), noUdpChecksum_(noUdpChecksum),
      readBuffer_(new char[READ_CHUNK]) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("unable to create pipes for select() abort");
    if (!fits(fds[0]) || !fits(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("unable to create pipes for select() abort");
    }
    pipeRead_ = fds[0];
    pipeWrite_ = fds[1];
    // Non-blocking so a flood of wake-ups can never block a signal handler;
    // a full pipe already guarantees the wake-up.
    setNonBlocking(pipeRead_);
    setNonBlocking(pipeWrite_);
    FD_ZERO(&readInterest_);
    FD_ZERO(&writeInterest_);
    FD_SET(pipeRead_, &readInterest_);
    highest_ = pipeRead_ > pipeWrite_ ? pipeRead_ : pipeWrite_;
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

template <typename HANDLER>
Phy<HANDLER>::~Phy() {
    // Handlers that reconnect from their close callback get nothing now, so
    // this walk ends.
    destroying_ = true;
    for (PhySocket& s : sockets_) close(&s, true);
    ::close(pipeRead_);
    ::close(pipeWrite_);
    if (spare_ >= 0) ::close(spare_);
}

template <typename HANDLER>
socklen_t Phy<HANDLER>::addressLength(const struct sockaddr* a) {
    if (!a) return 0;
    if (a->sa_family == AF_INET6) return sizeof(struct sockaddr_in6);
    if (a->sa_family == AF_INET) return sizeof(struct sockaddr_in);
    return 0;
}

template <typename HANDLER>
PhySocket* Phy<HANDLER>::add(int fd, PhySocketKind kind, void* uptr,
                             const void* address, socklen_t length) {
    try {
        sockets_.emplace_back();
    } catch (...) {
        if (kind != PhySocketKind::Adopted) ::close(fd);
        return nullptr;
    }
    PhySocket& s = sockets_.back();
    s.kind = kind;
    s.descriptor = fd;
    s.uptr = uptr;
    if (address && length > 0) {
        if (length > sizeof(s.address)) length = sizeof(s.address);
        std::memcpy(&s.address, address, length);
    }
    s.createdInPass = pass_;
    FD_SET(fd, &readInterest_);
    raiseHighest(fd);
    return &s;
}

template <typename HANDLER>
PhySocket* Phy<HANDLER>::openUdp(const struct sockaddr* localAddress, void* uptr) {
    const socklen_t length = addressLength(localAddress);
    if (length == 0 || full()) return nullptr;
    const int family = localAddress->sa_family;
    if (!datagrams_) {
        try {
            datagrams_.reset(new DatagramBatch);
            datagrams_->slots.reset(new char[size_t(UDP_BATCH) * UDP_SLOT_BYTES]);
        } catch (...) {
            datagrams_.reset();
            return nullptr;
        }
        for (unsigned i = 0; i < UDP_BATCH; ++i)
            datagrams_->parts[i] = iovec{datagrams_->slots.get() + size_t(i) * UDP_SLOT_BYTES, UDP_SLOT_BYTES};
    }
    const int fd = newSocket(family, SOCK_DGRAM);
    if (fd < 0) return nullptr;
    // Ask for big kernel buffers, settling for less where the system caps them.
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        for (int size = 1048576; size >= 65536; size -= 16384) {
            if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size)) == 0) break;
        }
    }
    if (family == AF_INET6) {
        setFlag(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
        // Fragmentation is the protocol's business, never path-MTU discovery's.
        setFlag(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, 0);
        setFlag(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 0);
    }
    setFlag(fd, SOL_SOCKET, SO_REUSEADDR, 0);
    setFlag(fd, SOL_SOCKET, SO_BROADCAST, 1);
    setFlag(fd, IPPROTO_IP, IP_MTU_DISCOVER, 0);
    if (noUdpChecksum_) setFlag(fd, SOL_SOCKET, SO_NO_CHECK, 1);
    if (::bind(fd, localAddress, length) != 0) {
        ::close(fd);
        return nullptr;
    }
    setNonBlocking(fd);
    return add(fd, PhySocketKind::Udp, uptr, localAddress, length);
}

template <typename HANDLER>
PhySocket* Phy<HANDLER>::openTcpListener(const struct sockaddr* localAddress, void* uptr) {
    const socklen_t length = addressLength(localAddress);
    if (length == 0 || full()) return nullptr;
    const int fd = newTcpSocket(localAddress->sa_family);
    if (fd < 0) return nullptr;
    if (::bind(fd, localAddress, length) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        return nullptr;
    }
    return add(fd, PhySocketKind::TcpListener, uptr, localAddress, length);
}

template <typename HANDLER>
PhySocket* Phy<HANDLER>::connectTcp(const struct sockaddr* remoteAddress, void* uptr) {
    const socklen_t length = addressLength(remoteAddress);
    if (length == 0 || full()) return nullptr;
    const int fd = newTcpSocket(remoteAddress->sa_family);
    if (fd < 0) return nullptr;
    bool connected = true;
    if (::connect(fd, remoteAddress, length) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return nullptr;
        }
        connected = false;
    }
    PhySocket* s = add(fd, connected ? PhySocketKind::TcpOutbound : PhySocketKind::TcpConnecting,
                       uptr, remoteAddress, length);
    if (!s) return nullptr;
    if (connected) {
        guarded([&] { handler_->phyOnTcpConnect(s, &s->uptr, true); });
    } else {
        FD_CLR(fd, &readInterest_);
        FD_SET(fd, &writeInterest_);
    }
    return s;
}

template <typename HANDLER>
PhySocket* Phy<HANDLER>::openUnixListener(const char* path, void* uptr) {
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    if (!path || std::strlen(path) > sizeof(address.sun_path) - 1) return nullptr;
    if (full()) return nullptr;
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    const int fd = newSocket(AF_UNIX, SOCK_STREAM);
    if (fd < 0) return nullptr;
    setNonBlocking(fd);
    ::unlink(path);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 128) != 0) {
        ::close(fd);
        return nullptr;
    }
    return add(fd, PhySocketKind::UnixListener, uptr, &address, sizeof(address));
}

template <typename HANDLER>
PhySocket* Phy<HANDLER>::adopt(int descriptor, void* uptr) {
    if (!fits(descriptor) || full()) return nullptr;
    return add(descriptor, PhySocketKind::Adopted, uptr, nullptr, 0);
}

template <typename HANDLER>
void Phy<HANDLER>::watchReadable(PhySocket* s, bool watch) {
    if (!s || s->kind == PhySocketKind::Closed || !fits(s->descriptor)) return;
    if (watch) FD_SET(s->descriptor, &readInterest_);
    else FD_CLR(s->descriptor, &readInterest_);
}

template <typename HANDLER>
void Phy<HANDLER>::watchWritable(PhySocket* s, bool watch) {
    if (!s || s->kind == PhySocketKind::Closed || !fits(s->descriptor)) return;
    if (watch) FD_SET(s->descriptor, &writeInterest_);
    else FD_CLR(s->descriptor, &writeInterest_);
}

template <typename HANDLER>
void Phy<HANDLER>::recomputeHighest() {
    highest_ = pipeRead_ > pipeWrite_ ? pipeRead_ : pipeWrite_;
    for (const PhySocket& s : sockets_) {
        if (s.kind != PhySocketKind::Closed) raiseHighest(s.descriptor);
    }
}

template <typename HANDLER>
void Phy<HANDLER>::close(PhySocket* s, bool callHandlers) {
    if (!s || s->kind == PhySocketKind::Closed) return;
    const PhySocketKind kind = s->kind;
    const int fd = s->descriptor;
    FD_CLR(fd, &readInterest_);
    FD_CLR(fd, &writeInterest_);
    // Closed before the handler runs, so a handler that closes the socket
    // again (or the destructor after it) cannot close a reused descriptor.
    s->kind = PhySocketKind::Closed;
    s->descriptor = -1;
    if (kind != PhySocketKind::Adopted) ::close(fd);
    if (kind == PhySocketKind::UnixListener) {
        ::unlink(reinterpret_cast<const struct sockaddr_un*>(&s->address)->sun_path);
    }
    if (fd >= highest_) recomputeHighest();
    if (listenersResting_ && kind != PhySocketKind::Adopted) {
        listenersResting_ = false;
        for (PhySocket& other : sockets_)
            if (other.kind == PhySocketKind::TcpListener || other.kind == PhySocketKind::UnixListener)
                FD_SET(other.descriptor, &readInterest_);
    }
    if (!callHandlers) return;
    switch (kind) {
        case PhySocketKind::TcpConnecting:
            guarded([&] { handler_->phyOnTcpConnect(s, &s->uptr, false); });
            break;
        case PhySocketKind::TcpOutbound:
        case PhySocketKind::TcpInbound:
            guarded([&] { handler_->phyOnTcpClose(s, &s->uptr); });
            break;
        case PhySocketKind::UnixInbound:
            guarded([&] { handler_->phyOnUnixClose(s, &s->uptr); });
            break;
        default:
            break;
    }
}

template <typename HANDLER>
void Phy<HANDLER>::wake() noexcept {
    const char byte = 0;
    const ssize_t written = ::write(pipeWrite_, &byte, 1);
    (void)written;
}

template <typename HANDLER>
void Phy<HANDLER>::acceptOne(PhySocket& listener, bool isUnix) {
    struct sockaddr_storage from;
    socklen_t fromLength = sizeof(from);
    std::memset(&from, 0, sizeof(from));
    const int fd = ::accept(listener.descriptor, reinterpret_cast<struct sockaddr*>(&from),
                            &fromLength);
    if (fd < 0) {
        // Out of descriptors, the pending connection keeps the listener
        // readable and select would return at once, forever. The spare
        // descriptor makes room to take that connection and close it.
        // Without one, the listener rests until a socket of this loop
        // closes and frees a descriptor.
        if (errno == EMFILE || errno == ENFILE) {
            if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (spare_ >= 0) {
                ::close(spare_);
                const int refused = ::accept(listener.descriptor, nullptr, nullptr);
                if (refused >= 0) ::close(refused);
                spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            } else {
                FD_CLR(listener.descriptor, &readInterest_);
                listenersResting_ = true;
            }
        }
        return;
    }
    if (full() || !fits(fd)) {
        ::close(fd);
        return;
    }
    if (!isUnix) setFlag(fd, IPPROTO_TCP, TCP_NODELAY, noDelay_ ? 1 : 0);
    setNonBlocking(fd);
    PhySocket* s = add(fd, isUnix ? PhySocketKind::UnixInbound : PhySocketKind::TcpInbound,
                       nullptr, &from, fromLength);
    if (!s) return;
    if (isUnix) {
        guarded([&] { handler_->phyOnUnixAccept(&listener, &listener.uptr, s, &s->uptr); });
    } else {
        guarded([&] {
            handler_->phyOnTcpAccept(&listener, &listener.uptr, s, &s->uptr,
                                     reinterpret_cast<const struct sockaddr*>(&s->address));
        });
    }
}

// Would-block and interrupted reads only mean the readiness was spurious;
// they must not end a healthy connection.
inline bool phyReadWasSpurious(long n) {
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

template <typename HANDLER>
void Phy<HANDLER>::serve(PhySocket& s, const fd_set& r, const fd_set& w, char* buffer) {
    const int fd = s.descriptor;
    const bool readable = fd >= 0 && FD_ISSET(fd, &r);
    const bool writable = fd >= 0 && FD_ISSET(fd, &w);
    switch (s.kind) {
        case PhySocketKind::TcpConnecting:
            if (writable) {
                struct sockaddr_storage peer;
                socklen_t peerLength = sizeof(peer);
                if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) != 0) {
                    close(&s, true);
                } else {
                    s.kind = PhySocketKind::TcpOutbound;
                    FD_CLR(fd, &writeInterest_);
                    FD_SET(fd, &readInterest_);
                    guarded([&] { handler_->phyOnTcpConnect(&s, &s.uptr, true); });
                }
            }
            break;
        case PhySocketKind::TcpOutbound:
        case PhySocketKind::TcpInbound:
            if (readable) {
                const long n = static_cast<long>(::recv(fd, buffer, READ_CHUNK, 0));
                if (n > 0) {
                    guarded([&] { handler_->phyOnTcpData(&s, &s.uptr, buffer, static_cast<unsigned long>(n)); });
                } else if (!phyReadWasSpurious(n)) {
                    close(&s, true);
                }
            }
            if (writable && s.kind != PhySocketKind::Closed && s.descriptor == fd &&
                FD_ISSET(fd, &writeInterest_)) {
                guarded([&] { handler_->phyOnTcpWritable(&s, &s.uptr); });
            }
            break;
        case PhySocketKind::TcpListener:
            if (readable) acceptOne(s, false);
            break;
        case PhySocketKind::Udp:
            if (readable) serveDatagrams(s);
            break;
        case PhySocketKind::Adopted: {
            const bool canRead = readable && FD_ISSET(fd, &readInterest_);
            const bool canWrite = writable && FD_ISSET(fd, &writeInterest_);
            if (canRead || canWrite) {
                guarded([&] { handler_->phyOnFileDescriptorActivity(&s, &s.uptr, canRead, canWrite); });
            }
            break;
        }
        case PhySocketKind::UnixInbound:
            if (readable) {
                const long n = static_cast<long>(::read(fd, buffer, READ_CHUNK));
                if (n > 0) {
                    guarded([&] { handler_->phyOnUnixData(&s, &s.uptr, buffer, static_cast<unsigned long>(n)); });
                } else if (!phyReadWasSpurious(n)) {
                    close(&s, true);
                }
            }
            break;
        case PhySocketKind::UnixListener:
            if (readable) acceptOne(s, true);
            break;
        case PhySocketKind::Closed:
            break;
    }
}

// The size of each datagram in a message the kernel joined (UDP_GRO), or the
// message's whole length when it holds one datagram.
inline unsigned long joinedDatagramSize(const msghdr& m, unsigned long len) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof(size));
        if (size > 0 && static_cast<unsigned long>(size) < len) return static_cast<unsigned long>(size);
    }
    return len;
}

template <typename HANDLER>
void Phy<HANDLER>::serveDatagrams(PhySocket& s) {
    DatagramBatch& b = *datagrams_;
    const int fd = s.descriptor;
    // Drain the socket: every datagram queued now is served in this pass.
    // A callback may close the socket (and a new one take its number): the
    // rest of the batch then belongs to nobody and is dropped.
    auto open = [&] { return s.kind == PhySocketKind::Udp && s.descriptor == fd; };
    while (open()) {
        for (unsigned i = 0; i < UDP_BATCH; ++i) {
            msghdr& m = b.messages[i].msg_hdr;
            m = msghdr{};
            m.msg_name = &b.from[i];
            m.msg_namelen = sizeof(b.from[i]);
            m.msg_iov = &b.parts[i];
            m.msg_iovlen = 1;
            m.msg_control = b.controls[i].bytes;
            m.msg_controllen = sizeof(b.controls[i].bytes);
            b.messages[i].msg_len = 0;
        }
        const int n = ::recvmmsg(fd, b.messages, UDP_BATCH, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (int i = 0; i < n && open(); ++i) {
            const unsigned long len = b.messages[i].msg_len;
            if (len == 0) continue;
            char* data = static_cast<char*>(b.parts[i].iov_base);
            const unsigned long size = joinedDatagramSize(b.messages[i].msg_hdr, len);
            for (unsigned long at = 0; at < len && open(); at += size) {
                const unsigned long piece = len - at < size ? len - at : size;
                guarded([&] {
                    handler_->phyOnDatagram(&s, &s.uptr, reinterpret_cast<const struct sockaddr*>(&b.from[i]),
                                            data + at, piece);
                });
            }
        }
        // A short batch emptied the queue; what arrives later makes the
        // socket readable again.
        if (unsigned(n) < UDP_BATCH) break;
    }
}

template <typename HANDLER>
bool Phy<HANDLER>::poll(uint64_t timeoutMs) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    const bool served = serveReady(timeoutMs ? &tv : nullptr);
    if (served) buffersUsed_ = true;
    else if (buffersUsed_ && timeoutMs >= QUIET_RELEASE_MS) releaseBuffers();
    return served;
}

template <typename HANDLER>
std::pair<char*, size_t> Phy<HANDLER>::innerPages(char* p, size_t n) {
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (uintptr_t(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(p) + n) & ~(page - 1);
    if (end <= start) return {nullptr, 0};
    return {reinterpret_cast<char*>(start), size_t(end - start)};
}

template <typename HANDLER>
void Phy<HANDLER>::releaseBuffers() {
    // Both are scratch between passes: nothing is kept in them, so pages
    // that read back as zeros are as good as the old ones.
    auto release = [](char* p, size_t n) {
        const auto inner = innerPages(p, n);
        if (inner.second) (void)::madvise(inner.first, inner.second, MADV_DONTNEED);
    };
    release(readBuffer_.get(), READ_CHUNK);
    if (datagrams_) release(datagrams_->slots.get(), size_t(UDP_BATCH) * UDP_SLOT_BYTES);
    buffersUsed_ = false;
}

template <typename HANDLER>
size_t Phy<HANDLER>::residentBufferBytes() const {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    size_t resident = 0;
    auto count = [&](char* p, size_t n) {
        const auto inner = innerPages(p, n);
        std::vector<unsigned char> map((inner.second + page - 1) / page);
        if (inner.second == 0 || ::mincore(inner.first, inner.second, map.data()) != 0) return;
        for (unsigned char m : map) resident += (m & 1) ? page : 0;
    };
    count(readBuffer_.get(), READ_CHUNK);
    if (datagrams_) count(datagrams_->slots.get(), size_t(UDP_BATCH) * UDP_SLOT_BYTES);
    return resident;
}

template <typename HANDLER>
bool Phy<HANDLER>::pollReady() {
    struct timeval tv = {0, 0};
    return serveReady(&tv);
}

template <typename HANDLER>
bool Phy<HANDLER>::serveReady(struct timeval* timeout) {
    fd_set r = readInterest_;
    fd_set w = writeInterest_;
    fd_set e;
    FD_ZERO(&e);
    if (::select(highest_ + 1, &r, &w, &e, timeout) <= 0) return false;
    ++pass_;

    if (FD_ISSET(pipeRead_, &r)) {
        char drain[16];
        const ssize_t got = ::read(pipeRead_, drain, sizeof(drain));
        (void)got;
    }

    char* buffer = readBuffer_.get();
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        PhySocket& s = *it;
        if (s.createdInPass != pass_) serve(s, r, w, buffer);
        if (s.kind == PhySocketKind::Closed) it = sockets_.erase(it);
        else ++it;
    }
    return true;
}

}  // namespace kv

#endif
