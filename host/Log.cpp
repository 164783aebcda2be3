/*
 * Turns printf-style calls into single log lines on a stdio stream and, once opened, in syslog.
 * Log::write drops a line by its level before taking the lock, formats it on its own stack, then
 * asks the token bucket whether it may go out. The sink, the syslog flag and the bucket share one
 * process-wide lock, so a change of sink falls between lines. configuredLevel only works out the
 * starting level; it takes effect once passed to setLevel.
 */
#include "host/Log.hpp"

#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>

#include "core/Mutex.hpp"
#include "host/OsUtils.hpp"

namespace kv {

namespace {

// Our tuning: a start-up or a burst of peer changes fits in the burst; a
// steady flood is cut to a few lines a second.
constexpr unsigned LOG_BURST_LINES = 200;
constexpr unsigned LOG_LINES_PER_SECOND = 20;
constexpr size_t LOG_LINE_BYTES = 1024;

// Both tables are indexed by LogLevel, so their order must follow the enum. Syslog has no priority
// below debug, so trace shares LOG_DEBUG.
const char* const LEVEL_NAMES[] = {"error", "warn", "info", "debug", "trace"};
const int SYSLOG_PRIORITIES[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_DEBUG};

struct LogState {
    Mutex lock;  // guards everything below and the writes themselves
    FILE* sink = nullptr;
    bool syslogOpen = false;
    LogRateLimiter limiter{LOG_BURST_LINES, LOG_LINES_PER_SECOND};
};

// Built on first use, so a line logged during another file's static initialisation still finds a
// ready lock.
LogState& state() {
    static LogState s;
    return s;
}

uint64_t steadyMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string trimmed(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// Needs s.lock held. The finished text goes out through "%s", since a percent sign in it would
// otherwise be read as a format.
void emit(LogState& s, LogLevel level, const char* text) {
    FILE* out = s.sink ? s.sink : stderr;
    std::fprintf(out, "kelvorin-one: %s: %s\n", LEVEL_NAMES[level], text);
    std::fflush(out);
    if (s.syslogOpen) ::syslog(SYSLOG_PRIORITIES[level], "%s", text);
}

}  // namespace

std::atomic<int> Log::level_{int(LOG_DEFAULT_LEVEL)};

bool LogRateLimiter::admit(uint64_t nowMs, uint64_t& suppressed) {
    suppressed = 0;
    if (!started_) {
        started_ = true;
        lastRefillMs_ = nowMs;
    }
    if (nowMs > lastRefillMs_) {
        // At 20 lines a second, 130 ms earn 130 * 20 / 1000 = 2 tokens and move the refill time on
        // by 100 ms; the other 30 ms count towards the next token.
        const uint64_t earned = (nowMs - lastRefillMs_) * perSecond_ / 1000;
        if (earned > 0) {
            tokens_ = tokens_ + earned > burst_ ? burst_ : tokens_ + earned;
            // Only the time that earned whole tokens is used up.
            lastRefillMs_ += earned * 1000 / perSecond_;
        }
    }
    if (tokens_ == 0) {
        ++refused_;
        return false;
    }
    --tokens_;
    suppressed = refused_;
    refused_ = 0;
    return true;
}

bool Log::parseLevel(const std::string& text, LogLevel& level) {
    std::string t = trimmed(text);
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (int i = LOG_LEVEL_ERROR; i <= LOG_LEVEL_TRACE; ++i) {
        // "DEBUG" and "3" both give LOG_LEVEL_DEBUG; "03" matches nothing and leaves level as it
        // was.
        if (t == LEVEL_NAMES[i] || (t.size() == 1 && t[0] == char('0' + i))) {
            level = LogLevel(i);
            return true;
        }
    }
    return false;
}

LogLevel Log::configuredLevel(const std::string& homePath, std::string& problem) {
    problem.clear();
    LogLevel level = LOG_DEFAULT_LEVEL;
    if (const char* env = std::getenv(LOG_LEVEL_ENV)) {
        // A variable that is set but unusable, even an empty one, does not fall through to the
        // file.
        if (parseLevel(env, level)) return level;
        problem = std::string(LOG_LEVEL_ENV) + "=\"" + env + "\" is not a log level (error, warn, info, debug, trace)";
        return LOG_DEFAULT_LEVEL;
    }
    const std::string path = homePath + "/" + LOG_LEVEL_FILE;
    std::string text;
    // A file that cannot be read is no problem to report: the default applies and problem stays
    // empty.
    if (!OsUtils::readFile(path, text)) return LOG_DEFAULT_LEVEL;
    if (parseLevel(text, level)) return level;
    problem = path + " does not name a log level (error, warn, info, debug, trace)";
    return LOG_DEFAULT_LEVEL;
}

void Log::openSyslog(const char* ident) {
    LogState& s = state();
    Mutex::Lock l(s.lock);
    ::openlog(ident, LOG_PID, LOG_DAEMON);
    s.syslogOpen = true;
}

void Log::setSink(FILE* sink) {
    LogState& s = state();
    Mutex::Lock l(s.lock);
    s.sink = sink;
    s.limiter = LogRateLimiter(LOG_BURST_LINES, LOG_LINES_PER_SECOND);
}

void Log::write(LogLevel level, const char* format, ...) {
    if (!enabled(level) || level < LOG_LEVEL_ERROR || level > LOG_LEVEL_TRACE) return;
    const int savedErrno = errno;
    char line[LOG_LINE_BYTES];
    va_list ap;
    va_start(ap, format);
    // Text past 1023 bytes is cut; the result is terminated either way.
    std::vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    LogState& s = state();
    {
        Mutex::Lock l(s.lock);
        uint64_t suppressed = 0;
        if (s.limiter.admit(steadyMs(), suppressed)) {
            // The note goes ahead of the line that got through, under the same lock, and costs no
            // token.
            if (suppressed) {
                char note[96];
                std::snprintf(note, sizeof(note), "%llu log lines suppressed (rate limit)",
                              static_cast<unsigned long long>(suppressed));
                emit(s, LOG_LEVEL_WARN, note);
            }
            emit(s, level, line);
        }
    }
    errno = savedErrno;
}

}  // namespace kv
