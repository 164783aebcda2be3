// The program's sockets that go through the network's port, by the
// descriptor numbers the program holds them under. Several numbers share
// one record after dup(); the record, and with it the socket's RPC
// connection, goes when the last of them is closed. A forked child starts
// with a copy of the table and its own copies of the descriptors.
//
// close, dup2, dup3, close_range and exec run in signal handlers, in forked
// children while another thread of the parent held anything, and between
// vfork and exec in the parent's own memory. On those paths the table takes
// no lock and allocates nothing: slots are atomic pointers in pages mapped
// once, records are counted and never given back to the allocator, only to
// a pool of their own (a lock-free list). A record's lock is for the calls
// that use a socket; close and dup never take it.
#ifndef KV_NETCON_INTERCEPT_VIRTUALSOCKET_HPP
#define KV_NETCON_INTERCEPT_VIRTUALSOCKET_HPP

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "netcon/NetconRpcProtocol.h"

namespace kvi {

enum class SocketState : int { CONNECTING, CONNECTED, BOUND, LISTENING, ACCEPTED, FAILED };

// Options the port's stack keeps to itself, as the program set them. Our
// own bound: programs set a handful, each an int or a small struct.
constexpr size_t SOCKET_OPTIONS_MAX = 16;
constexpr size_t SOCKET_OPTION_BYTES = 32;

struct SocketOption {
    int level;
    int name;
    socklen_t size;
    char value[SOCKET_OPTION_BYTES];
};

struct VirtualSocket {
    // Held by each descriptor number in the table and by each call using
    // the record; the last release closes rpc and reserved and returns the
    // record to the pool.
    std::atomic<int> refs{0};
    // Guards the plain fields below for the calls that use the socket.
    // Never held across a wait for the port; close, dup and exec never take
    // it, and a forked child starts with it unlocked.
    std::mutex lock;
    // Atomic so that exec reads it without the lock.
    std::atomic<SocketState> state{SocketState::FAILED};
    // The RPC connection the socket was made through (owned; -1 for an
    // accepted connection, which the port keeps on its listener's).
    // Exchanged by the last release, which closes it.
    std::atomic<int> rpc{-1};
    // The number the port knows the application's end under.
    int portFd = -1;
    // A descriptor held open (owned): for a bound socket, the port's end
    // under its received number (portFd); for a listener the port dropped,
    // the far end of the quiet socket put in its place, so that it never
    // reads as ready again.
    std::atomic<int> reserved{-1};
    // Which open file the program's descriptor is (fstat), so that a record
    // outliving a close this library never saw (fclose, a raw system call)
    // is not taken for the socket that reuses the number; exec finds the
    // sockets by it. Relaxed: each is read and written whole, and a torn
    // pair only makes the record look stale.
    std::atomic<dev_t> device{0};
    std::atomic<ino_t> inode{0};
    // AF_INET or AF_INET6, as the program created the socket; addresses are
    // reported in that family (IPv4-mapped for AF_INET6).
    int family = AF_INET;
    // SOCK_STREAM, or SOCK_DGRAM: then the program's descriptor carries
    // one datagram per message, led by its address, and the data calls add
    // and strip that address. Set before the record is put in the table and
    // never changed, so the data calls read it without the lock.
    int type = SOCK_STREAM;
    // Made with the requests that name family and type (every datagram
    // socket, and stream sockets on IPv6 addresses): its connect and bind
    // use them too.
    bool extended = false;
    // The name the port gave an accepted connection (0 for none), for
    // asking it the peer's address.
    int32_t acceptName = 0;
    NetconRpcAddress local {};
    NetconRpcAddress peer {};
    // SO_ERROR of a failed connect until read.
    int pendingError = 0;
    // A completed non-blocking connect answers a repeated connect() once
    // with 0, as the kernel does, then with EISCONN.
    bool connectReported = false;
    // The end of the stream was read and the port asked how it ended: a
    // reset is reported once, later reads give 0 as from a kernel.
    std::atomic<bool> endAsked{false};
    SocketOption options[SOCKET_OPTIONS_MAX];
    size_t optionCount = 0;

    // The option as set, or null. Caller holds lock.
    const SocketOption* option(int level, int name) const;
    // Keeps an option; false when it does not fit. Caller holds lock.
    bool setOption(int level, int name, const void* value, socklen_t size);

    // Pool bookkeeping: this record's index and the next free one's.
    uint32_t index = 0;
    std::atomic<uint32_t> nextFree{0};

    // Another reference, unless the record is being released.
    bool tryAcquire();
    // Async-signal-safe; the last one closes the record's descriptors
    // (errno kept) and returns it to the pool.
    void release();
};

// References to records this thread holds, or is taking or giving back
// (raised before and lowered after). A forked child counts its records'
// references again from its table, since those of the parent's other
// threads went with them, but only when the forking thread held none (a
// fork from a signal handler may interrupt one of those steps).
extern __thread int refsHeldHere;

struct HoldingRefs {
    HoldingRefs() { ++refsHeldHere; }
    ~HoldingRefs() { --refsHeldHere; }
    HoldingRefs(const HoldingRefs&) = delete;
    HoldingRefs& operator=(const HoldingRefs&) = delete;
};

// A counted reference to a record.
class SocketRef {
public:
    SocketRef() = default;
    // Takes over a reference the caller already holds.
    static SocketRef adopt(VirtualSocket* s) {
        SocketRef r;
        if (s) ++refsHeldHere;
        r.s_ = s;
        return r;
    }
    SocketRef(const SocketRef& o) : s_(o.s_) {
        if (!s_) return;
        ++refsHeldHere;
        s_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SocketRef(SocketRef&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    SocketRef& operator=(SocketRef o) noexcept {
        VirtualSocket* t = s_;
        s_ = o.s_;
        o.s_ = t;
        return *this;
    }
    ~SocketRef() {
        if (!s_) return;
        s_->release();
        --refsHeldHere;
    }
    VirtualSocket* get() const { return s_; }
    VirtualSocket* operator->() const { return s_; }
    VirtualSocket& operator*() const { return *s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    VirtualSocket* s_ = nullptr;
};

// A fresh record (all fields cleared) from the pool, or none when the pool
// is at its bound (ENOMEM). Not for signal handlers: it may map memory.
// A datagram record counts in datagramSocketsAlive until it is released.
SocketRef newSocket(int type = SOCK_STREAM);

// Datagram records alive in this process: while there are none, the data
// calls (read, write, send, recv and their kin) go straight to the C
// library without looking at the table.
bool anyDatagramSockets();

class SocketTable {
public:
    // Descriptors from 0 to FD_LIMIT - 1 can be taken over.
    static constexpr int FD_LIMIT = 1 << 20;

    // Cheap enough for every close() of a program that uses no virtual
    // socket at all.
    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
    SocketRef find(int fd);
    // Puts s under fd, releasing what was there; false when fd is past the
    // limit or no page for it could be mapped.
    bool put(int fd, const SocketRef& s);
    // Removes fd's entry and hands over its reference, so that the caller
    // can let it go after closing the descriptor. Async-signal-safe; takes
    // nothing between vfork and exec (the table there is the parent's).
    SocketRef take(int fd);
    // Every entry in [first, last], as drop.
    void dropRange(unsigned first, unsigned last);
    // Calls f(fd, record) for every entry, without taking references: the
    // record may change meanwhile (records are never unmapped, so reading
    // one is safe). For exec, which only reads.
    template <typename F>
    void forEachUnlocked(F f) const;
    // True when this process is the one the table belongs to (false
    // between vfork and exec, in the parent's memory).
    bool ownedHere() const;

    // A forked child's table: its own process, every record lock unlocked,
    // and (when it can be done safely) the records only the parent's other
    // threads held given back, with the descriptors they kept.
    void afterForkInChild();

    static constexpr int CHUNK_SLOTS = 1024;
    static constexpr int CHUNKS = FD_LIMIT / CHUNK_SLOTS;
    using Slot = std::atomic<VirtualSocket*>;

private:
    Slot* slot(int fd, bool make);
    // Puts v (or nothing) under fd; returns the reference that was there.
    SocketRef exchange(int fd, VirtualSocket* v);

    Slot* chunks_[CHUNKS] = {};  // each set once (CAS on its atomic_ref view), never unmapped
    std::atomic<int> count_{0};  // entries in the table, readable without a lock
    std::atomic<int> highest_{-1};  // highest fd ever given an entry
    std::atomic<pid_t> owner_{0};   // the process the table belongs to
    friend SocketTable& socketTable();
};

// The process's table; never destroyed, so that close() keeps working while
// the program's static objects are torn down at exit.
SocketTable& socketTable();

template <typename F>
void SocketTable::forEachUnlocked(F f) const {
    if (empty()) return;
    const int top = highest_.load(std::memory_order_acquire);
    for (int c = 0; c <= top / CHUNK_SLOTS; ++c) {
        const Slot* chunk = __atomic_load_n(&chunks_[c], __ATOMIC_ACQUIRE);
        if (!chunk) continue;
        for (int i = 0; i < CHUNK_SLOTS; ++i) {
            if (VirtualSocket* s = chunk[i].load(std::memory_order_acquire)) f(c * CHUNK_SLOTS + i, s);
        }
    }
}

}  // namespace kvi

#endif
