/*
 * Exercises the Utils helpers and now(): hex coding, tokenising, bounded formatting, wiping, the
 * clock and the secure random source. The text helpers are mostly driven by tables of labelled
 * rows, and output buffers are prefilled with a marker byte so that a write beyond the promised
 * range shows up. The random tests look for repeated output within one large request, across
 * threads and across fork(). They draw from a pool that earlier tests may have used, so they
 * assume no starting position in it.
 */
#include "core/Utils.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

// Takes ints so that values above 0x7f need no cast at the call, and push_back keeps zero bytes,
// which a string built from a plain literal would lose.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(char(b));
    return s;
}

TEST(UtilsTest, ToHexIsLowercaseHighNibbleFirst) {
    const uint8_t data[] = {0x00, 0xab, 0x0f, 0xf0, 0x9c};
    EXPECT_EQ("00ab", Utils::toHex(data, 2));
    EXPECT_EQ("00ab0ff09c", Utils::toHex(data, 5));
    EXPECT_EQ("", Utils::toHex(nullptr, 0));
}

TEST(UtilsTest, FromHexDecodesSkipsAndStops) {
    struct Row {
        const char* label;
        std::string text;  // may hold a NUL
        unsigned length;
        std::string expected;
    };
    // In the first row 0 and 1 pair up across the skipped g to give 0x01, while 2 has no partner
    // and is dropped. The row with a NUL needs the explicit length 5, or the string would end
    // after ab.
    const Row rows[] = {
        {"non-digits skipped, unpaired digit dropped", "0g1:2", 5, bytes({0x01})},
        {"either case", "aBcD", 4, bytes({0xab, 0xcd})},
        {"stops at NUL", std::string("ab\0cd", 5), 5, bytes({0xab})},
        {"reads at most length chars", "abcdef", 3, bytes({0xab})},
        {"separators between nibbles", "a-b c\nd", 7, bytes({0xab, 0xcd})},
        {"zero length", "abcd", 0, ""},
        {"nothing hexadecimal", "xyz!", 4, ""},
        {"all byte values", "00ff7f80", 8, bytes({0x00, 0xff, 0x7f, 0x80})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.expected, Utils::fromHex(row.text.data(), row.length));

        // The buffer form agrees when the buffer is large enough ...
        char out[16];
        // The longest expected result is 4 bytes, so out[n] below stays inside the 16-byte buffer
        // and should still hold the marker 0x55.
        std::memset(out, 0x55, sizeof(out));
        unsigned n = Utils::fromHex(row.text.data(), row.length, out, sizeof(out));
        EXPECT_EQ(row.expected, std::string(out, n));
        EXPECT_EQ(0x55, out[n]);  // and writes nothing past its result
    }
}

TEST(UtilsTest, FromHexIntoBufferStopsWhenFull) {
    char out[4];
    std::memset(out, 0x55, sizeof(out));
    // Ten digits would make five bytes, but the capacity of 2 ends decoding after 0x01 and 0x02.
    // The return value counts bytes written, and a capacity of 0 writes nothing.
    EXPECT_EQ(2u, Utils::fromHex("0102030405", 10, out, 2));
    EXPECT_EQ(bytes({0x01, 0x02, 0x55, 0x55}), std::string(out, 4));
    EXPECT_EQ(0u, Utils::fromHex("0102", 4, out, 0));
}

TEST(UtilsTest, HexRoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    const std::string hex = Utils::toHex(all.data(), unsigned(all.size()));
    EXPECT_EQ(512u, hex.size());
    EXPECT_EQ(all, Utils::fromHex(hex.c_str(), unsigned(hex.size())));
}

TEST(UtilsTest, TokenizeFollowsSeparatorEscapeAndQuoteRules) {
    using V = std::vector<std::string>;
    struct Row {
        const char* label;
        const char* text;
        const char* seps;
        const char* escs;
        const char* quotes;
        V expected;
    };
    // A quote opens a quoted field only while the field is empty. In the escaped-quote row the
    // escape turns the first quote into ordinary text, so the field is no longer empty and the
    // last quote is text too; both stay in the result. Runs of separators yield no empty fields,
    // but a pair of quotes yields one.
    const Row rows[] = {
        {"runs and ends of separators", "/a//b/", "/", nullptr, nullptr, V{"a", "b"}},
        {"two quotes make one empty field", "\"\"", " ", nullptr, "\"", V{""}},
        {"empty quoted fields between separators", "\"\" \"\"", " ", nullptr, "\"", V{"", ""}},
        {"separator inside quotes", "\"a b\" c", " ", nullptr, "\"", V{"a b", "c"}},
        {"escaped separator", "a\\ b c", " ", "\\", nullptr, V{"a b", "c"}},
        {"escaped escape", "a\\\\b", " ", "\\", nullptr, V{"a\\b"}},
        {"escaped quote is literal", "\\\"x\"", " ", "\\", "\"", V{"\"x\""}},
        {"no escapes inside quotes", "\"a\\b\"", " ", "\\", "\"", V{"a\\b"}},
        {"quote opens only an empty field", "a\"b c\"", " ", nullptr, "\"", V{"a\"b", "c\""}},
        {"closing quote ends the field", "\"a\"b", " ", nullptr, "\"", V{"a", "b"}},
        {"either quote, closed by its own kind", "'a\"b' \"c'd\"", " ", nullptr, "'\"", V{"a\"b", "c'd"}},
        {"unclosed quote keeps its text", "x \"ab", " ", nullptr, "\"", V{"x", "ab"}},
        {"unclosed empty quote adds nothing", "x \"", " ", nullptr, "\"", V{"x"}},
        {"trailing escape is dropped", "a\\", " ", "\\", nullptr, V{"a"}},
        {"several separators", "a,b;c", ",;", nullptr, nullptr, V{"a", "b", "c"}},
        {"null sets: one field", "a b\\\"", nullptr, nullptr, nullptr, V{"a b\\\""}},
        {"only separators", "///", "/", nullptr, nullptr, V{}},
        {"empty text", "", "/", "\\", "\"", V{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.expected, Utils::tokenize(row.text, row.seps, row.escs, row.quotes));
    }
    EXPECT_EQ(V{}, Utils::tokenize(nullptr, "/", nullptr, nullptr));
}

TEST(UtilsTest, SnprintfThrowsOnOverflowAndKeepsTerminatedPrefix) {
    struct Row {
        const char* label;
        unsigned size;
        const char* arg;
        bool fits;
        const char* left;
    };
    // The size counts the terminator: 4 holds three characters and NUL, so abc fits, while abcd
    // throws and leaves abc behind.
    const Row rows[] = {
        {"result of size-1 fits", 4, "abc", true, "abc"},
        {"result of size overflows", 4, "abcd", false, "abc"},
        {"much longer result", 4, "abcdefghij", false, "abc"},
        {"one-byte buffer holds only NUL", 1, "a", false, ""},
        {"empty result in one byte", 1, "", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        char buf[8];
        std::memset(buf, 'z', sizeof(buf));
        if (row.fits) {
            EXPECT_EQ(std::strlen(row.arg), Utils::snprintf(buf, row.size, "%s", row.arg));
        } else {
            try {
                Utils::snprintf(buf, row.size, "%s", row.arg);
                ADD_FAILURE() << "no exception";
            } catch (const std::length_error& e) {
                EXPECT_STREQ("buf[] overflow in Utils::snprintf", e.what());
            }
        }
        EXPECT_STREQ(row.left, buf);
        EXPECT_EQ('z', buf[row.size]);  // nothing written past the given size
    }

    // With size 0 there is no room even for the terminator, so the call must throw without writing
    // the single byte behind the pointer.
    char untouched = 'z';
    EXPECT_THROW(Utils::snprintf(&untouched, 0, "%d", 1), std::length_error);
    EXPECT_EQ('z', untouched);

    char buf[32];
    EXPECT_EQ(16u, Utils::snprintf(buf, sizeof(buf), "%.16llx", 0x8056c2e21cull));
    EXPECT_STREQ("0000008056c2e21c", buf);
}

TEST(UtilsTest, WipeZeroesExactlyTheRange) {
    unsigned char mem[8];
    std::memset(mem, 0xee, sizeof(mem));
    Utils::wipe(mem + 2, 4);
    const unsigned char expected[8] = {0xee, 0xee, 0, 0, 0, 0, 0xee, 0xee};
    EXPECT_EQ(0, std::memcmp(expected, mem, sizeof(mem)));
    Utils::wipe(nullptr, 0);
}

TEST(UtilsTest, NowIsWallClockMilliseconds) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Reading the system clock before and after brackets this call, so the result can be checked
    // without knowing the time in advance.
    const uint64_t t = now();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Both clocks are the wall clock; the slack only covers truncation.
    EXPECT_GE(int64_t(t), int64_t(before) - 1);
    EXPECT_LE(int64_t(t), int64_t(after) + 1);
}

using Block = std::array<uint8_t, 32>;

// Blocks cut at 32-byte steps from the whole output; any repeat means a pool
// byte was handed out twice (a 256-bit collision is otherwise impossible).
void collectBlocks(const std::vector<uint8_t>& data, std::set<Block>& blocks, size_t& count) {
    // A tail shorter than 32 bytes is ignored. blocks and count are added to, not reset, so
    // calling this for several buffers finds repeats between them: a duplicate raises count but
    // not the size of the set.
    for (size_t off = 0; off + 32 <= data.size(); off += 32) {
        Block b;
        std::memcpy(b.data(), data.data() + off, 32);
        blocks.insert(b);
        ++count;
    }
}

TEST(UtilsTest, SecureRandomRequestLargerThanPoolNeverRepeats) {
    // Spans two refills and starts at whatever position earlier tests left.
    std::vector<uint8_t> out(300000);
    Utils::getSecureRandom(out.data(), unsigned(out.size()));
    std::set<Block> blocks;
    size_t count = 0;
    collectBlocks(out, blocks, count);
    EXPECT_EQ(count, blocks.size());
    Utils::getSecureRandom(nullptr, 0);
}

TEST(UtilsTest, ConcurrentSecureRandomCallersGetDisjointBytes) {
    constexpr int THREADS = 8;
    constexpr int DRAWS = 2500;  // 8 x 2500 x 32 bytes: about 5 refills
    std::vector<std::vector<uint8_t>> perThread(THREADS, std::vector<uint8_t>(size_t(DRAWS) * 32));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes only to its own preallocated vector, so the output needs no lock.
            // t is captured by value because the loop variable changes while threads run.
            for (int i = 0; i < DRAWS; ++i) Utils::getSecureRandom(perThread[t].data() + size_t(i) * 32, 32);
        });
    }
    // Odd-sized draws alongside keep the others off any fixed alignment.
    threads.emplace_back([] {
        uint8_t junk[7];
        for (int i = 0; i < DRAWS; ++i) Utils::getSecureRandom(junk, sizeof(junk));
    });
    for (auto& th : threads) th.join();

    std::set<Block> blocks;
    size_t count = 0;
    // One set shared by the threads' outputs catches a block given to two callers, which separate
    // sets would miss.
    for (const auto& v : perThread) collectBlocks(v, blocks, count);
    EXPECT_EQ(size_t(THREADS) * DRAWS, count);
    EXPECT_EQ(count, blocks.size());
}

TEST(UtilsTest, ForkedChildDoesNotReuseParentsPool) {
    uint8_t warm[16];
    Utils::getSecureRandom(warm, sizeof(warm));  // the pool is now full and shared by fork()
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe and leaves with _exit, which skips the exit handlers and
    // stdio buffers copied from the parent.
    if (child == 0) {
        uint8_t mine[32];
        Utils::getSecureRandom(mine, sizeof(mine));
        ssize_t w = write(fds[1], mine, sizeof(mine));
        _exit(w == ssize_t(sizeof(mine)) ? 0 : 1);
    }
    // The parent must drop its write end: otherwise read would wait forever for end of file if the
    // child died before writing.
    close(fds[1]);
    uint8_t parent[32];
    // Both processes draw first thing after the fork, so a pool and position inherited unchanged
    // would hand them the same bytes.
    Utils::getSecureRandom(parent, sizeof(parent));
    uint8_t fromChild[32];
    ssize_t got = 0;
    // A pipe read may return fewer bytes than asked, hence the loop; end of file or an error ends
    // it early, and the size check below then fails.
    while (got < ssize_t(sizeof(fromChild))) {
        ssize_t n = read(fds[0], fromChild + got, sizeof(fromChild) - size_t(got));
        if (n <= 0) break;
        got += n;
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(ssize_t(sizeof(fromChild)), got);
    EXPECT_NE(0, std::memcmp(parent, fromChild, sizeof(parent)));
}

}  // namespace
}  // namespace kv
