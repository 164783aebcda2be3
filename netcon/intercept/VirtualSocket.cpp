#include "netcon/intercept/VirtualSocket.hpp"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "netcon/intercept/OwnDescriptors.hpp"
#include "netcon/intercept/RealCalls.hpp"

namespace kvi {

__thread int refsHeldHere = 0;

namespace {

// The pool: records in mapped chunks, by index; our own bound of 262,144
// sockets alive at once in one process.
constexpr uint32_t POOL_CHUNK = 64;
constexpr uint32_t POOL_CHUNKS = 4096;

VirtualSocket* poolChunks[POOL_CHUNKS];  // each set once (CAS), never unmapped
std::atomic<uint32_t> poolMade{0};       // indices handed out so far
// The free list: (tag << 32) | (index + 1), 0 in the low half when empty.
// The tag changes on every push and pop, so a pop that raced with others
// never installs a stale successor.
std::atomic<uint64_t> freeHead{0};
// Datagram records alive; only a count, so relaxed suffices.
std::atomic<int> datagramsAlive{0};

template <typename T>
T* mapZeroed(size_t count) {
    void* m = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<T*>(m);
}

// Chunk c of the pool, mapped and its records constructed on first use.
VirtualSocket* poolChunk(uint32_t c) {
    VirtualSocket* chunk = __atomic_load_n(&poolChunks[c], __ATOMIC_ACQUIRE);
    if (chunk) return chunk;
    VirtualSocket* made = mapZeroed<VirtualSocket>(POOL_CHUNK);
    if (!made) return nullptr;
    for (uint32_t i = 0; i < POOL_CHUNK; ++i) {
        new (&made[i]) VirtualSocket;
        made[i].index = c * POOL_CHUNK + i;
    }
    VirtualSocket* expected = nullptr;
    if (!__atomic_compare_exchange_n(&poolChunks[c], &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        munmap(made, POOL_CHUNK * sizeof(VirtualSocket));
        return expected;
    }
    return made;
}

VirtualSocket* pooled(uint32_t index) {
    return &__atomic_load_n(&poolChunks[index / POOL_CHUNK], __ATOMIC_ACQUIRE)[index % POOL_CHUNK];
}

void pushFree(VirtualSocket* s) {
    uint64_t head = freeHead.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        s->nextFree.store(static_cast<uint32_t>(head), std::memory_order_relaxed);
        next = (((head >> 32) + 1) << 32) | (s->index + 1);
    } while (!freeHead.compare_exchange_weak(head, next, std::memory_order_release, std::memory_order_relaxed));
}

VirtualSocket* popFree() {
    uint64_t head = freeHead.load(std::memory_order_acquire);
    while (static_cast<uint32_t>(head) != 0) {
        VirtualSocket* s = pooled(static_cast<uint32_t>(head) - 1);
        const uint64_t next = (((head >> 32) + 1) << 32) | s->nextFree.load(std::memory_order_relaxed);
        if (freeHead.compare_exchange_weak(head, next, std::memory_order_acquire, std::memory_order_acquire)) return s;
    }
    return nullptr;
}

void clear(VirtualSocket& s) {
    s.state.store(SocketState::FAILED, std::memory_order_relaxed);
    s.rpc.store(-1, std::memory_order_relaxed);
    s.reserved.store(-1, std::memory_order_relaxed);
    s.portFd = -1;
    s.device.store(0, std::memory_order_relaxed);
    s.inode.store(0, std::memory_order_relaxed);
    s.family = AF_INET;
    s.type = SOCK_STREAM;
    s.extended = false;
    s.acceptName = 0;
    std::memset(&s.local, 0, sizeof(s.local));
    std::memset(&s.peer, 0, sizeof(s.peer));
    s.pendingError = 0;
    s.connectReported = false;
    s.endAsked.store(false, std::memory_order_relaxed);
    s.optionCount = 0;
}

SocketTable table;

VirtualSocket* madeRecord(uint32_t i) {
    VirtualSocket* chunk = __atomic_load_n(&poolChunks[i / POOL_CHUNK], __ATOMIC_ACQUIRE);
    return chunk ? &chunk[i % POOL_CHUNK] : nullptr;
}

// In a forked child, whose only thread holds no reference: each record in
// use is held by its table entries alone. Records in use are marked -1,
// counted again from the table, and those no entry names are released.
void recountReferences() {
    uint32_t made = poolMade.load(std::memory_order_relaxed);
    if (made > POOL_CHUNK * POOL_CHUNKS) made = POOL_CHUNK * POOL_CHUNKS;
    for (uint32_t i = 0; i < made; ++i) {
        VirtualSocket* v = madeRecord(i);
        if (v && v->refs.load(std::memory_order_relaxed) > 0) v->refs.store(-1, std::memory_order_relaxed);
    }
    table.forEachUnlocked([](int, VirtualSocket* v) {
        const int r = v->refs.load(std::memory_order_relaxed);
        if (r != 0) v->refs.store(r < 0 ? 1 : r + 1, std::memory_order_relaxed);
    });
    HoldingRefs holding;
    for (uint32_t i = 0; i < made; ++i) {
        VirtualSocket* v = madeRecord(i);
        if (!v || v->refs.load(std::memory_order_relaxed) != -1) continue;
        v->refs.store(1, std::memory_order_relaxed);
        v->release();
    }
}

void childAfterFork() {
    table.afterForkInChild();
    if (refsHeldHere == 0) recountReferences();
}

// Before the program runs: the table's owner, the fork handler, and the C
// library's calls, so that no later path has to look anything up.
__attribute__((constructor)) void prepareTable() {
    table.afterForkInChild();
    real();
    pthread_atfork(nullptr, nullptr, childAfterFork);
}

}  // namespace

const SocketOption* VirtualSocket::option(int level, int name) const {
    for (size_t i = 0; i < optionCount; ++i) {
        if (options[i].level == level && options[i].name == name) return &options[i];
    }
    return nullptr;
}

bool VirtualSocket::setOption(int level, int name, const void* value, socklen_t size) {
    if (size > SOCKET_OPTION_BYTES) return false;
    SocketOption* o = const_cast<SocketOption*>(option(level, name));
    if (!o) {
        if (optionCount == SOCKET_OPTIONS_MAX) return false;
        o = &options[optionCount++];
        o->level = level;
        o->name = name;
    }
    o->size = size;
    if (size) std::memcpy(o->value, value, size);
    return true;
}

bool VirtualSocket::tryAcquire() {
    int r = refs.load(std::memory_order_relaxed);
    while (r > 0) {
        if (refs.compare_exchange_weak(r, r + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
}

void VirtualSocket::release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const int e = errno;
    for (std::atomic<int>* fd : {&rpc, &reserved}) {
        const int held = fd->exchange(-1);
        if (held < 0) continue;
        unmarkOwn(held);
        real().close(held);
    }
    errno = e;
    if (type == SOCK_DGRAM) datagramsAlive.fetch_sub(1, std::memory_order_relaxed);
    pushFree(this);
}

bool anyDatagramSockets() { return datagramsAlive.load(std::memory_order_relaxed) > 0; }

SocketRef newSocket(int type) {
    HoldingRefs holding;
    VirtualSocket* s = popFree();
    if (!s) {
        const uint32_t index = poolMade.fetch_add(1, std::memory_order_relaxed);
        VirtualSocket* chunk = index < POOL_CHUNK * POOL_CHUNKS ? poolChunk(index / POOL_CHUNK) : nullptr;
        if (!chunk) {
            errno = ENOMEM;
            return SocketRef();
        }
        s = &chunk[index % POOL_CHUNK];
    }
    clear(*s);
    s->type = type;
    if (type == SOCK_DGRAM) datagramsAlive.fetch_add(1, std::memory_order_relaxed);
    s->refs.store(1, std::memory_order_release);
    return SocketRef::adopt(s);
}

SocketTable::Slot* SocketTable::slot(int fd, bool make) {
    if (fd < 0 || fd >= FD_LIMIT) return nullptr;
    Slot*& entry = chunks_[fd / CHUNK_SLOTS];
    Slot* chunk = __atomic_load_n(&entry, __ATOMIC_ACQUIRE);
    if (!chunk && make) {
        // Zeroed memory is a chunk of null slots.
        Slot* made = mapZeroed<Slot>(CHUNK_SLOTS);
        if (!made) return nullptr;
        for (int i = 0; i < CHUNK_SLOTS; ++i) new (&made[i]) Slot(nullptr);
        Slot* expected = nullptr;
        if (__atomic_compare_exchange_n(&entry, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            chunk = made;
        } else {
            munmap(made, CHUNK_SLOTS * sizeof(Slot));
            chunk = expected;
        }
    }
    return chunk ? &chunk[fd % CHUNK_SLOTS] : nullptr;
}

bool SocketTable::ownedHere() const {
    const pid_t owner = owner_.load(std::memory_order_relaxed);
    return owner == 0 || owner == getpid();
}

void SocketTable::afterForkInChild() {
    owner_.store(getpid(), std::memory_order_relaxed);
    // A lock another thread of the parent held at the fork would never be
    // let go here; no thread of this process holds one yet.
    const uint32_t made = poolMade.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < made && i < POOL_CHUNK * POOL_CHUNKS; ++i) {
        if (!__atomic_load_n(&poolChunks[i / POOL_CHUNK], __ATOMIC_ACQUIRE)) continue;
        new (&pooled(i)->lock) std::mutex;
    }
}

SocketRef SocketTable::find(int fd) {
    if (empty()) return SocketRef();
    Slot* s = slot(fd, false);
    if (!s) return SocketRef();
    HoldingRefs holding;
    for (;;) {
        VirtualSocket* v = s->load(std::memory_order_acquire);
        if (!v) return SocketRef();
        // The record may have been released and reused meanwhile: only a
        // reference taken while the slot still names it counts.
        if (!v->tryAcquire()) continue;
        if (s->load(std::memory_order_acquire) == v) return SocketRef::adopt(v);
        v->release();
    }
}

SocketRef SocketTable::exchange(int fd, VirtualSocket* v) {
    Slot* s = slot(fd, v != nullptr);
    if (!s) return SocketRef();
    HoldingRefs holding;
    if (v) v->refs.fetch_add(1, std::memory_order_relaxed);
    VirtualSocket* old = s->exchange(v, std::memory_order_acq_rel);
    if (v && !old) count_.fetch_add(1, std::memory_order_release);
    if (!v && old) count_.fetch_sub(1, std::memory_order_release);
    if (v) {
        int top = highest_.load(std::memory_order_relaxed);
        while (fd > top && !highest_.compare_exchange_weak(top, fd, std::memory_order_release)) {
        }
    }
    return SocketRef::adopt(old);
}

bool SocketTable::put(int fd, const SocketRef& s) {
    if (!ownedHere()) return true;
    if (!slot(fd, true)) return false;
    exchange(fd, s.get());
    return true;
}

SocketRef SocketTable::take(int fd) {
    if (empty() || !ownedHere()) return SocketRef();
    return exchange(fd, nullptr);
}

void SocketTable::dropRange(unsigned first, unsigned last) {
    if (empty() || !ownedHere()) return;
    const int top = highest_.load(std::memory_order_acquire);
    if (top < 0 || first > static_cast<unsigned>(top)) return;
    if (last > static_cast<unsigned>(top)) last = static_cast<unsigned>(top);
    for (unsigned fd = first; fd <= last; ++fd) {
        if (fd % CHUNK_SLOTS == 0 && !slot(static_cast<int>(fd), false)) {
            fd += CHUNK_SLOTS - 1;  // a chunk never mapped holds nothing
            continue;
        }
        Slot* s = slot(static_cast<int>(fd), false);
        if (s && s->load(std::memory_order_relaxed)) exchange(static_cast<int>(fd), nullptr);
    }
}

SocketTable& socketTable() { return table; }

}  // namespace kvi
