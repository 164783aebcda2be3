#include "netcon/RpcClientBudget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace kv {

namespace {

constexpr unsigned BUDGET_MINIMUM = 256;
constexpr unsigned BUDGET_SHARE_DIVISOR = 4;

std::mutex budgetLock;             // guards heldByUser
std::map<uid_t, unsigned> heldByUser;
// Relaxed: a test's bound set before its clients connect.
std::atomic<unsigned> limitOverride{0};

unsigned defaultLimit() noexcept {
    struct rlimit r;
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return BUDGET_MINIMUM * 4;
    return std::max<unsigned>(BUDGET_MINIMUM, static_cast<unsigned>(std::min<rlim_t>(r.rlim_cur, 1u << 30) /
                                                                     BUDGET_SHARE_DIVISOR));
}

}  // namespace

unsigned RpcClientBudget::limit() noexcept {
    const unsigned o = limitOverride.load(std::memory_order_relaxed);
    return o ? o : defaultLimit();
}

void RpcClientBudget::setLimit(unsigned limit) noexcept { limitOverride.store(limit, std::memory_order_relaxed); }

bool RpcClientBudget::take(uid_t uid) noexcept {
    const unsigned bound = limit();
    std::lock_guard<std::mutex> l(budgetLock);
    try {
        unsigned& held = heldByUser[uid];
        if (held >= bound) return false;
        ++held;
        return true;
    } catch (...) {
        return false;
    }
}

void RpcClientBudget::give(uid_t uid) noexcept {
    std::lock_guard<std::mutex> l(budgetLock);
    auto it = heldByUser.find(uid);
    if (it == heldByUser.end()) return;
    if (--it->second == 0) heldByUser.erase(it);
}

unsigned RpcClientBudget::held(uid_t uid) noexcept {
    std::lock_guard<std::mutex> l(budgetLock);
    auto it = heldByUser.find(uid);
    return it == heldByUser.end() ? 0 : it->second;
}

}  // namespace kv
