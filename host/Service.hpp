#ifndef KV_HOST_SERVICE_HPP
#define KV_HOST_SERVICE_HPP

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
};

}  // namespace kv

#endif
