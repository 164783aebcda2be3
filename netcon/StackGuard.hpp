#ifndef KV_NETCON_STACKGUARD_HPP
#define KV_NETCON_STACKGUARD_HPP

#include "netcon/LwipStack.hpp"
#include "netcon/PortInterface.hpp"

namespace kv {

// The stack lock, taken on the port's thread for a whole handler: stack
// callbacks run inside it and may reach code that takes it again, so a
// guard inside another on the same thread does nothing.
class StackGuard {
public:
    explicit StackGuard(PortInterface& iface) : iface_(iface), owns_(!iface.lockedHere_) {
        if (owns_) {
            iface_.stack_->lock.lock();
            iface_.lockedHere_ = true;
        }
    }
    ~StackGuard() {
        if (owns_) {
            iface_.lockedHere_ = false;
            iface_.stack_->lock.unlock();
        }
    }
    StackGuard(const StackGuard&) = delete;
    StackGuard& operator=(const StackGuard&) = delete;

private:
    PortInterface& iface_;
    const bool owns_;
};

}  // namespace kv

#endif
