#ifndef KV_NETCON_STACKGUARD_HPP
#define KV_NETCON_STACKGUARD_HPP

#include "netcon/LwipStack.hpp"
#include "netcon/NetconEthernetTap.hpp"

namespace kv {

// The stack lock, taken on the port's thread for a whole handler: stack
// callbacks run inside it and may reach code that takes it again, so a
// guard inside another on the same thread does nothing.
class StackGuard {
public:
    explicit StackGuard(NetconEthernetTap* tap) : tap_(tap), owns_(!tap->lockedHere_) {
        if (owns_) {
            tap_->stack_->lock.lock();
            tap_->lockedHere_ = true;
        }
    }
    ~StackGuard() {
        if (owns_) {
            tap_->lockedHere_ = false;
            tap_->stack_->lock.unlock();
        }
    }
    StackGuard(const StackGuard&) = delete;
    StackGuard& operator=(const StackGuard&) = delete;

private:
    NetconEthernetTap* tap_;
    const bool owns_;
};

}  // namespace kv

#endif
