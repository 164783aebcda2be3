#ifndef KV_HOST_SERVICE_HPP
#define KV_HOST_SERVICE_HPP

#include <functional>
#include <string>

#include "host/TerminationReason.hpp"

namespace kv {

// What the program entry needs of a running service. ServiceHost is the real
// one; tests substitute doubles. Lifecycle: constructed, run() once on the
// calling thread, destroyed after run() has returned.
class Service {
public:
    virtual ~Service() = default;

    // Runs until the service stops; never returns RUNNING.
    virtual TerminationReason run() = 0;

    // The stored text of a FATAL_ERROR (or of an ADDRESS_COLLISION), a copy.
    virtual std::string fatalErrorMessage() const = 0;

    // Asks run() to return STOPPED. Async-signal-safe and callable from any
    // thread: it may only clear an atomic flag and write to a wake-up pipe,
    // never take a lock or allocate.
    virtual void terminate() = 0;

    // Called at most once, on run()'s thread, once the service is serving
    // (sockets bound, identity and token on disk, control API up). Set
    // before run(). A service that never reports it is only waited for
    // until it ends.
    void setReadyHook(std::function<void()> hook) { readyHook_ = std::move(hook); }

protected:
    void reportReady() {
        std::function<void()> hook;
        hook.swap(readyHook_);
        if (hook) hook();
    }

private:
    std::function<void()> readyHook_;
};

}  // namespace kv

#endif
