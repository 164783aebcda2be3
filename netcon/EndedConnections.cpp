#include "netcon/EndedConnections.hpp"

#include <algorithm>
#include <chrono>

namespace kv {

void EndedConnections::remember(uid_t owner, int32_t name, int err, int64_t nowMs) {
    forget(owner, name);
    while (!ended_.empty() && (ended_.size() >= MAX_REMEMBERED || nowMs - ended_.front().atMs > KEEP_MS))
        ended_.pop_front();
    ended_.push_back(Ended{owner, name, err, nowMs});
}

void EndedConnections::forget(uid_t owner, int32_t name) {
    ended_.erase(std::remove_if(ended_.begin(), ended_.end(),
                                [&](const Ended& e) { return e.owner == owner && e.name == name; }),
                 ended_.end());
}

int EndedConnections::endOf(uid_t owner, int32_t name, int64_t nowMs) const {
    for (const Ended& e : ended_)
        if (e.owner == owner && e.name == name) return nowMs - e.atMs <= KEEP_MS ? e.err : 0;
    return 0;
}

int64_t endedClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace kv
