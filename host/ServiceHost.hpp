#ifndef KV_HOST_SERVICEHOST_HPP
#define KV_HOST_SERVICEHOST_HPP

#include <atomic>
#include <string>

#include "core/Mutex.hpp"
#include "host/Service.hpp"
#include "host/TerminationReason.hpp"

namespace kv {

// The running service on one home directory and port. Until the protocol
// engine is wired in, run() ends at once with FATAL_ERROR, so the program
// entry reports a clear error instead of pretending to serve.
class ServiceHost : public Service {
public:
    // homePath "" means the current directory; port 0 means a random port.
    // Throws std::runtime_error with a message when the service cannot be
    // built (for example "cannot bind to port").
    static ServiceHost* create(const std::string& homePath, unsigned port);

    ~ServiceHost() override;

    TerminationReason run() override;
    TerminationReason terminationReason() const;
    std::string fatalErrorMessage() const override;
    void terminate() override;

private:
    ServiceHost(const std::string& homePath, unsigned port);

    std::string homePath_;
    unsigned port_;

    // Cleared by terminate(); lock-free so a signal handler may clear it.
    std::atomic<bool> run_{true};

    Mutex terminationLock_;  // guards reason_ and fatalMessage_
    TerminationReason reason_ = RUNNING;
    std::string fatalMessage_;
};

}  // namespace kv

#endif
