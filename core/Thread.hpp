#ifndef KV_CORE_THREAD_HPP
#define KV_CORE_THREAD_HPP

#include <pthread.h>

#include <stdexcept>

namespace kv {

// Handle of a system thread. Thread::start(obj) runs obj->threadMain() on a
// new thread with default attributes; the object must outlive the thread,
// and whoever started it joins it exactly once (the handle may be copied,
// but only one copy is joined). An exception escaping threadMain() ends the
// process (std::terminate): a thread body handles its own failures.
class Thread {
public:
    Thread() noexcept : id_(), started_(false) {}

    // Throws std::runtime_error if the system refuses a new thread.
    template <typename C>
    static Thread start(C* instance) {
        Thread t;
        if (pthread_create(&t.id_, nullptr, &Thread::trampoline<C>, static_cast<void*>(instance)) != 0)
            throw std::runtime_error("pthread_create() failed, unable to create thread");
        t.started_ = true;
        return t;
    }

    // Waits for the thread to end; does nothing for a handle never started.
    static void join(const Thread& t) {
        if (t.started_) pthread_join(t.id_, nullptr);
    }

    bool isStarted() const noexcept { return started_; }

private:
    template <typename C>
    static void* trampoline(void* instance) noexcept {
        static_cast<C*>(instance)->threadMain();
        return nullptr;
    }

    pthread_t id_;
    bool started_;
};

}  // namespace kv

#endif
