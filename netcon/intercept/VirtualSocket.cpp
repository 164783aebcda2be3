/*
 * Maps descriptor numbers to shared socket records under one mutex, and closes the descriptors a
 * record owns when its last reference goes. Lookups and removals read the atomic count first, so
 * while the table is empty they return without taking the mutex; each change stores the new count
 * before unlocking. The table is built on first use, together with the fork handlers that hold its
 * mutex across fork().
 */
#include "netcon/intercept/VirtualSocket.hpp"

#include <pthread.h>

#include "netcon/intercept/RealCalls.hpp"

namespace kvi {

VirtualSocket::~VirtualSocket() {
    if (rpc >= 0) real().close(rpc);
    if (reserved >= 0) real().close(reserved);
}

SocketRef SocketTable::find(int fd) {
    if (empty()) return nullptr;
    std::lock_guard<std::mutex> g(lock_);
    auto it = sockets_.find(fd);
    return it == sockets_.end() ? nullptr : it->second;
}

void SocketTable::put(int fd, SocketRef s) {
    // Declared outside the locked block, so a replaced record loses this reference only after the
    // mutex is free; its destructor may call close.
    SocketRef old;
    {
        std::lock_guard<std::mutex> g(lock_);
        SocketRef& slot = sockets_[fd];
        old = std::move(slot);
        slot = std::move(s);
        count_.store(static_cast<int>(sockets_.size()), std::memory_order_release);
    }
}

SocketRef SocketTable::take(int fd) {
    if (empty()) return nullptr;
    std::lock_guard<std::mutex> g(lock_);
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return nullptr;
    SocketRef s = std::move(it->second);
    sockets_.erase(it);
    count_.store(static_cast<int>(sockets_.size()), std::memory_order_release);
    return s;
}

std::vector<SocketRef> SocketTable::takeRange(unsigned first, unsigned last) {
    std::vector<SocketRef> out;
    if (empty()) return out;
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        const unsigned fd = static_cast<unsigned>(it->first);
        if (fd >= first && fd <= last) {
            out.push_back(std::move(it->second));
            it = sockets_.erase(it);
        } else {
            ++it;
        }
    }
    count_.store(static_cast<int>(sockets_.size()), std::memory_order_release);
    return out;
}

std::vector<std::pair<int, SocketRef>> SocketTable::snapshot() {
    std::vector<std::pair<int, SocketRef>> out;
    if (empty()) return out;
    std::lock_guard<std::mutex> g(lock_);
    out.assign(sockets_.begin(), sockets_.end());
    return out;
}

namespace {

void prepareFork() { socketTable().lockForFork(); }
void afterFork() { socketTable().unlockAfterFork(); }

}  // namespace

SocketTable& socketTable() {
    static SocketTable* table = [] {
        auto* t = new SocketTable;
        // The same handler serves parent and child, because after fork() each has its own copy of
        // the locked mutex to release.
        pthread_atfork(prepareFork, afterFork, afterFork);
        return t;
    }();
    return *table;
}

}  // namespace kvi
