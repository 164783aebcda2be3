#ifndef KV_HOST_LOG_HPP
#define KV_HOST_LOG_HPP

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kv {

// Levels of the service's log, most severe first. A line is written when its
// level is at or below the configured one.
enum LogLevel : int {
    LOG_LEVEL_ERROR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DEBUG = 3,
    LOG_LEVEL_TRACE = 4,
};

// Quiet by default: only errors and warnings.
constexpr LogLevel LOG_DEFAULT_LEVEL = LOG_LEVEL_WARN;
// The environment variable and the home-directory file that set the level;
// the variable wins.
constexpr const char* LOG_LEVEL_ENV = "KELVORIN_LOG_LEVEL";
constexpr const char* LOG_LEVEL_FILE = "loglevel";

// Token bucket over log lines, so that a flood (a peer sending garbage at
// line rate with tracing on) cannot fill a disk. Time is passed in.
class LogRateLimiter {
public:
    // Up to `burst` lines at once, refilled at `perSecond` lines a second.
    LogRateLimiter(unsigned burst, unsigned perSecond) : burst_(burst), perSecond_(perSecond), tokens_(burst) {}

    // True when a line may be written at `nowMs`. `suppressed` is set to the
    // number of lines refused since the last admitted one (0 usually), so
    // the caller can say how many were lost.
    bool admit(uint64_t nowMs, uint64_t& suppressed);

private:
    unsigned burst_;
    unsigned perSecond_;
    uint64_t tokens_;
    uint64_t lastRefillMs_ = 0;
    bool started_ = false;
    uint64_t refused_ = 0;
};

// The process-wide levelled log: one line per call on standard error (or on
// the sink set for tests), and in syslog once enabled. Any thread; lines
// never interleave. errno is preserved.
class Log {
public:
    Log() = delete;

    static LogLevel level() { return LogLevel(level_.load(std::memory_order_relaxed)); }
    // Relaxed: the level only filters lines; a thread seeing a change a
    // little late writes or skips one line more.
    static void setLevel(LogLevel level) { level_.store(int(level), std::memory_order_relaxed); }
    static bool enabled(LogLevel level) { return int(level) <= level_.load(std::memory_order_relaxed); }

    // "error", "warn", "info", "debug", "trace" (any case) or a digit 0 to 4,
    // surrounding blanks ignored. False for anything else.
    static bool parseLevel(const std::string& text, LogLevel& level);
    // The level from LOG_LEVEL_ENV, else from the file LOG_LEVEL_FILE in
    // `homePath`, else LOG_DEFAULT_LEVEL. An unreadable value is reported
    // through `problem` (empty when none) and the default used.
    static LogLevel configuredLevel(const std::string& homePath, std::string& problem);

    // Also send every line to syslog (facility daemon) from now on.
    static void openSyslog(const char* ident);
    // Where lines go instead of standard error; null restores stderr.
    // Starts a fresh rate-limit budget, so each sink sees a burst of its own.
    static void setSink(FILE* sink);

    static void write(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    static std::atomic<int> level_;
};

}  // namespace kv

#endif
