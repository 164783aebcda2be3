/*
 * Exercises log rate limiting, level parsing, the lookup of a configured level and the filtering
 * of written lines. The limiter tests pass their own millisecond timestamps, so refill is checked
 * without waiting. The tests that write go through the static Log state: a LogCapture must exist
 * before the first write, redirects output to memory, and puts the level back when the test ends.
 * The configuration test instead works on the process environment and a temporary home directory,
 * restoring the first and deleting the second.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/Log.hpp"
#include "host/OsUtils.hpp"

namespace kv {
namespace {

// Captures the log's lines for one test and restores level and sink after.
class LogCapture {
public:
    LogCapture() : saved_(Log::level()) {
        sink_ = ::open_memstream(&text_, &size_);
        Log::setSink(sink_);
    }
    ~LogCapture() {
        // The log must let go of the stream before it is closed, or a later write would reach a
        // dead FILE. The buffer belongs to the caller but is still used by the stream, so it is
        // freed only after fclose.
        Log::setSink(nullptr);
        Log::setLevel(saved_);
        std::fclose(sink_);
        std::free(text_);
    }
    std::string text() {
        // open_memstream brings text_ and size_ up to date only on a flush or close; without this
        // the copy could miss recent lines.
        std::fflush(sink_);
        return std::string(text_, size_);
    }

private:
    LogLevel saved_;
    FILE* sink_ = nullptr;
    char* text_ = nullptr;
    size_t size_ = 0;
};

TEST(LogRateLimiterTest, BurstThenRefillAndCountOfWhatWasRefused) {
    // At 1100, 100 ms at 10 per second earn exactly one token. By 5000, 3900 ms would earn 39, but
    // the cap of 3 makes the fourth call fail.
    LogRateLimiter limiter(3, 10);  // 3 at once, one more every 100 ms
    struct Step {
        uint64_t at;
        bool admitted;
        uint64_t suppressed;
    } steps[] = {
        {1000, true, 0},  {1000, true, 0},  {1000, true, 0},
        {1000, false, 0}, {1050, false, 0},  // half a token earned: still none
        {1100, true, 2},                     // one token; the two refused lines are reported
        {1100, false, 0},
        {5000, true, 1},  {5000, true, 0}, {5000, true, 0},  // refilled to the burst, not beyond
        {5000, false, 0},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        // The odd start value proves that admit writes the count even when it refuses, where 0 is
        // expected.
        uint64_t suppressed = 99;
        EXPECT_EQ(limiter.admit(s.at, suppressed), s.admitted);
        EXPECT_EQ(suppressed, s.suppressed);
    }
}

TEST(LogRateLimiterTest, ClockGoingBackwardsEarnsNothing) {
    LogRateLimiter limiter(1, 10);
    uint64_t suppressed = 0;
    EXPECT_TRUE(limiter.admit(10000, suppressed));
    EXPECT_FALSE(limiter.admit(5000, suppressed));
    // Had the step back to 5000 become the new reference, 5050 ms would seem to have passed and
    // this call would be admitted. Counted from 10000, only half a token is there.
    EXPECT_FALSE(limiter.admit(10050, suppressed));
    EXPECT_TRUE(limiter.admit(10100, suppressed));
}

TEST(LogTest, ParseLevel) {
    struct Row {
        const char* text;
        bool ok;
        LogLevel level;
    } rows[] = {
        {"error", true, LOG_LEVEL_ERROR}, {"WARN", true, LOG_LEVEL_WARN},   {" info\n", true, LOG_LEVEL_INFO},
        {"debug", true, LOG_LEVEL_DEBUG}, {"4", true, LOG_LEVEL_TRACE},     {"0", true, LOG_LEVEL_ERROR},
        {"5", false, LOG_LEVEL_WARN},     {"verbose", false, LOG_LEVEL_WARN}, {"", false, LOG_LEVEL_WARN},
        {"infos", false, LOG_LEVEL_WARN},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // Rows that fail to parse expect this value back, so a rejected text must leave the output
        // untouched.
        LogLevel level = LOG_LEVEL_WARN;
        EXPECT_EQ(Log::parseLevel(r.text, level), r.ok);
        EXPECT_EQ(level, r.level);
    }
}

TEST(LogTest, LevelFromEnvironmentThenHomeFileThenDefault) {
    char name[] = "/tmp/kv-log-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string home = name;
    const char* savedEnv = std::getenv(LOG_LEVEL_ENV);
    // Copied because the setenv and unsetenv calls below may invalidate the pointer from getenv.
    const std::string saved = savedEnv ? savedEnv : "";
    struct Row {
        const char* label;
        const char* env;   // null: unset
        const char* file;  // null: absent
        LogLevel level;
        bool problem;
    } rows[] = {
        {"nothing set", nullptr, nullptr, LOG_DEFAULT_LEVEL, false},
        {"file", nullptr, "debug\n", LOG_LEVEL_DEBUG, false},
        {"environment wins over the file", "trace", "debug", LOG_LEVEL_TRACE, false},
        {"bad environment value", "loud", "debug", LOG_DEFAULT_LEVEL, true},
        {"bad file", nullptr, "loud", LOG_DEFAULT_LEVEL, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        if (r.env) ::setenv(LOG_LEVEL_ENV, r.env, 1);
        else ::unsetenv(LOG_LEVEL_ENV);
        ::unlink((home + "/loglevel").c_str());
        if (r.file) {
            ASSERT_TRUE(OsUtils::writeFile(home + "/loglevel", std::string(r.file)));
        }
        std::string problem;
        EXPECT_EQ(Log::configuredLevel(home, problem), r.level);
        EXPECT_EQ(!problem.empty(), r.problem) << problem;
    }
    if (savedEnv) ::setenv(LOG_LEVEL_ENV, saved.c_str(), 1);
    else ::unsetenv(LOG_LEVEL_ENV);
    std::filesystem::remove_all(home);
}

TEST(LogTest, WritesOnlyLinesAtOrAboveTheLevel) {
    LogCapture capture;
    Log::setLevel(LOG_LEVEL_INFO);
    Log::write(LOG_LEVEL_ERROR, "e %d", 1);
    Log::write(LOG_LEVEL_INFO, "i %s", "two");
    Log::write(LOG_LEVEL_DEBUG, "d");
    Log::write(LOG_LEVEL_TRACE, "t");
    EXPECT_EQ(capture.text(), "kelvorin-one: error: e 1\nkelvorin-one: info: i two\n");
}

TEST(LogTest, AFloodIsCutToTheBurst) {
    LogCapture capture;
    // At a lower level the trace lines would be dropped for their level, and the count would say
    // nothing about the rate limit.
    Log::setLevel(LOG_LEVEL_TRACE);
    for (int i = 0; i < 5000; ++i) Log::write(LOG_LEVEL_TRACE, "dropped packet %d", i);
    const std::string text = capture.text();
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    // The burst and what a fast loop earns meanwhile, not the flood.
    EXPECT_LT(lines, 400u);
    EXPECT_GT(lines, 100u);
    EXPECT_NE(text.find("kelvorin-one: trace: dropped packet 0\n"), std::string::npos);
}

}  // namespace
}  // namespace kv
