// Internal to the client library: waiting on a descriptor under a deadline.
#ifndef KV_NETCON_CLIENT_KVNC_WAIT_H
#define KV_NETCON_CLIENT_KVNC_WAIT_H

#include <errno.h>
#include <poll.h>
#include <time.h>

namespace kvnc {

// A point on the monotonic clock, or none (wait without limit) for a
// negative timeout. Signals do not extend a wait: each retry takes what is
// left.
class Deadline {
public:
    explicit Deadline(int timeout_ms) : unlimited_(timeout_ms < 0), at_ms_(0) {
        if (!unlimited_) at_ms_ = nowMs() + timeout_ms;
    }
    // Milliseconds left for poll(): -1 without limit, 0 when passed.
    int remainingMs() const {
        if (unlimited_) return -1;
        long long left = at_ms_ - nowMs();
        if (left <= 0) return 0;
        return left > 2147483647LL ? 2147483647 : static_cast<int>(left);
    }

private:
    static long long nowMs() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    bool unlimited_;
    long long at_ms_;
};

// 0 once fd is readable (or at end of stream or in error, which the read
// then reports); -1 with ETIMEDOUT when the deadline passes first.
inline int waitReadable(int fd, const Deadline& deadline) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, deadline.remainingMs());
        if (n > 0) return 0;
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

}  // namespace kvnc

#endif
