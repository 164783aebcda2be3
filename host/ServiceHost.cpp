#include "host/ServiceHost.hpp"

namespace kv {

ServiceHost* ServiceHost::create(const std::string& homePath, unsigned port) {
    return new ServiceHost(homePath, port);
}

ServiceHost::ServiceHost(const std::string& homePath, unsigned port)
    : homePath_(homePath.empty() ? std::string(".") : homePath), port_(port) {}

ServiceHost::~ServiceHost() = default;

TerminationReason ServiceHost::run() {
    Mutex::Lock l(terminationLock_);
    if (reason_ == RUNNING) {
        reason_ = FATAL_ERROR;
        fatalMessage_ = "the service host is not built yet";
    }
    return reason_;
}

TerminationReason ServiceHost::terminationReason() const {
    Mutex::Lock l(terminationLock_);
    return reason_;
}

std::string ServiceHost::fatalErrorMessage() const {
    Mutex::Lock l(terminationLock_);
    return fatalMessage_;
}

void ServiceHost::terminate() { run_.store(false); }

}  // namespace kv
