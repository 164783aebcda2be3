#ifndef KV_NETCON_RPCCLIENTBUDGET_HPP
#define KV_NETCON_RPCCLIENTBUDGET_HPP

#include <sys/types.h>

namespace kv {

// Descriptors the service's ports hold for local programs (RPC connections
// and the port's ends of their sockets), counted by the programs' user
// across every port. One user's programs may hold at most a quarter of the
// service's descriptor limit (and never fewer than 256), so no client can
// leave the control interface and the other users' programs without
// descriptors. Thread-safe.
class RpcClientBudget {
public:
    // One descriptor more for uid; false (nothing taken) at the bound.
    static bool take(uid_t uid) noexcept;
    static void give(uid_t uid) noexcept;
    static unsigned held(uid_t uid) noexcept;
    static unsigned limit() noexcept;
    // For tests: a bound of limit descriptors per user; 0 restores the
    // default.
    static void setLimit(unsigned limit) noexcept;
};

}  // namespace kv

#endif
