/*
 * Filters printf-style messages against a process-wide atomic level. The first message resolves it
 * from the environment and later ones read the stored value, so a level from 0 up set beforehand
 * keeps the environment from being consulted.
 */
#include "netcon/NetconTrace.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kv {

namespace {

constexpr int NETCON_TRACE_UNSET = -1;
constexpr int NETCON_TRACE_DEFAULT = 1;
constexpr int NETCON_TRACE_MAX = 3;

// Relaxed: a stale level only lets one message more or less through.
std::atomic<int> traceLevel{NETCON_TRACE_UNSET};

int currentLevel() noexcept {
    int level = traceLevel.load(std::memory_order_relaxed);
    if (level != NETCON_TRACE_UNSET) return level;
    level = NETCON_TRACE_DEFAULT;
    if (const char* text = std::getenv("KV_NETCON_TRACE")) {
        // Text that is not a number parses as 0 and leaves just the errors, while "7" is out of
        // range and keeps the default of 1.
        const int asked = std::atoi(text);
        if (asked >= 0 && asked <= NETCON_TRACE_MAX) level = asked;
    }
    traceLevel.store(level, std::memory_order_relaxed);
    return level;
}

}  // namespace

void setNetconTraceLevel(int level) noexcept { traceLevel.store(level, std::memory_order_relaxed); }

void netconTrace(int level, const char* format, ...) noexcept {
    if (level > currentLevel()) return;
    // Printing and flushing may change errno, and a caller may trace between a failed call and its
    // own look at errno.
    const int savedErrno = errno;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
    errno = savedErrno;
}

}  // namespace kv
