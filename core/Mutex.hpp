#ifndef KV_CORE_MUTEX_HPP
#define KV_CORE_MUTEX_HPP

#include <pthread.h>

#include <cstdlib>

namespace kv {

// Convention for shared state: every Mutex names, where it is declared, what
// it guards. Values the protocol leaves unsynchronised (the engine's time, its
// random draw counter, the deferred-worker count, the recursion guard's ring)
// are std::atomic with memory_order_relaxed: several threads may touch them
// concurrently, so a plain variable would be a data race (undefined
// behaviour), yet no other memory is published through them and a slightly
// stale value only costs an extra check or a redundant step, so relaxed
// ordering suffices and costs nothing over a plain load or store.

// One non-recursive system mutex with default attributes. Not copyable or
// movable: its address is its identity. lock() and unlock() are const so a
// const member function can guard its reads; they satisfy BasicLockable, so
// std::condition_variable_any and std::lock_guard work with a Mutex.
class Mutex {
public:
    Mutex() noexcept { pthread_mutex_init(&mutex_, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&mutex_); }

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // A failing lock or unlock means a corrupted or misused mutex (our bug);
    // carrying on would break mutual exclusion silently.
    void lock() const noexcept {
        if (pthread_mutex_lock(&mutex_) != 0) std::abort();
    }
    void unlock() const noexcept {
        if (pthread_mutex_unlock(&mutex_) != 0) std::abort();
    }

    // For pthread_cond_wait and similar; the Mutex keeps ownership.
    pthread_mutex_t* native() const noexcept { return &mutex_; }

    // Scoped lock: locks in its constructor, unlocks in its destructor.
    class Lock {
    public:
        explicit Lock(const Mutex& m) noexcept : m_(m) { m_.lock(); }
        explicit Lock(const Mutex* m) noexcept : m_(*m) { m_.lock(); }
        ~Lock() { m_.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        const Mutex& m_;
    };

private:
    mutable pthread_mutex_t mutex_;
};

}  // namespace kv

#endif
