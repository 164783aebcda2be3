// How the port's recently ended TCP connections ended, by the name their
// application mapped them under, for the application that reads the end
// of its stream and asks (RPC_NAMES) whether it was reset. Bounded in
// count and age: the answer is only wanted right after the end.
#ifndef KV_NETCON_ENDEDCONNECTIONS_HPP
#define KV_NETCON_ENDEDCONNECTIONS_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace kv {

class EndedConnections {
public:
    static constexpr size_t MAX_REMEMBERED = 1024;
    static constexpr int64_t KEEP_MS = 60000;

    // The connection `name` of `owner` ended with `err` (ECONNRESET,
    // ETIMEDOUT, ...); the oldest entry goes once MAX_REMEMBERED are kept.
    void remember(uid_t owner, int32_t name, int err, int64_t nowMs);
    // The name now means another connection: what was kept for it no longer
    // applies.
    void forget(uid_t owner, int32_t name);
    // How `name` ended, or 0 when not kept (or kept longer than KEEP_MS).
    int endOf(uid_t owner, int32_t name, int64_t nowMs) const;
    size_t size() const { return ended_.size(); }

private:
    struct Ended {
        uid_t owner;
        int32_t name;
        int err;
        int64_t atMs;
    };
    std::deque<Ended> ended_;  // oldest first
};

// Milliseconds of a monotonic clock, for the ages above.
int64_t endedClockMs();

}  // namespace kv

#endif
