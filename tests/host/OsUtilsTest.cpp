/*
 * Exercises the file, directory and name-resolution helpers against the real file system and
 * resolver. File tests run in a temporary directory of their own: they write through OsUtils, read
 * back with readFile, and often list the directory through sortedEntries, where a leftover
 * temporary would show up as an extra name. Tests that change process-wide state (umask, file-size
 * limit, signal action) put it back before they assert on the results, because a failed ASSERT
 * returns from the test at once.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/InetAddress.hpp"
#include "host/OsUtils.hpp"

namespace kv {
namespace {

// A fresh directory per test, removed with everything in it.
class OsUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/kv-osutils-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        std::error_code ec;
        // A test can leave the directory at 0555, and then an unprivileged user could not delete
        // its entries. The error_code overloads keep a failed cleanup from throwing out of the
        // teardown.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::vector<std::string> sortedEntries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Keeps the twelve permission bits, including setuid, setgid and sticky. The failure value
    // mode_t(-1) has higher bits set too, so it can't equal a masked mode.
    static mode_t modeOf(const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
    }

    std::string dir_;
};

// Because 131 is odd, 256 consecutive bytes hold each byte value exactly once. The sequence starts
// 7, 138, 13: index 1 gives 131 + 7 = 138, and index 2 gives 269, which wraps to 13.
std::string patternBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) & 0xff);  // includes NUL and high bytes
    return s;
}

TEST_F(OsUtilsTest, WriteThenReadRoundTripsAndAppendsToOutput) {
    // Sizes around the 1024-byte read block.
    for (size_t n : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(5000)}) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::string data = patternBytes(n);
        ASSERT_TRUE(OsUtils::writeFile(path("f"), data.data(), data.size()));
        // The size is checked without readFile, so a matching mistake in writer and reader can't
        // cancel out.
        EXPECT_EQ(std::filesystem::file_size(path("f")), n);
        // A non-empty start shows that readFile appends. For length 0 the call must still succeed
        // and leave just "prefix".
        std::string out = "prefix";
        ASSERT_TRUE(OsUtils::readFile(path("f"), out));
        EXPECT_EQ(out, "prefix" + data);
    }
}

// The first content is 29 bytes and the second 2. A write that reused the file without truncating
// it would read back as "ab" followed by the other 27 old bytes.
TEST_F(OsUtilsTest, WriteReplacesLongerContentWhole) {
    ASSERT_TRUE(OsUtils::writeFile(path("f"), std::string("a much longer earlier content")));
    ASSERT_TRUE(OsUtils::writeFile(path("f"), std::string("ab")));
    std::string out;
    ASSERT_TRUE(OsUtils::readFile(path("f"), out));
    EXPECT_EQ(out, "ab");
    EXPECT_EQ(sortedEntries(), std::vector<std::string>{"f"});  // no temporary left behind
}

TEST_F(OsUtilsTest, ReadFailsWithoutTouchingOutput) {
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    // A directory opens for reading but every read fails: that must not pass
    // for an empty file.
    for (const char* name : {"missing", "sub"}) {
        SCOPED_TRACE(name);
        // "missing" fails when it is opened and "sub" when it is read, so both failure paths must
        // leave the caller's string as it was.
        std::string out = "unchanged";
        EXPECT_FALSE(OsUtils::readFile(path(name), out));
        EXPECT_EQ(out, "unchanged");
    }
}

// Both write functions are tried on targets that can't be written: one has no parent directory,
// the other is itself a directory. The unrelated file "target" must come through with its content
// unchanged.
TEST_F(OsUtilsTest, FailedWriteLeavesOldContentAndNoTemporary) {
    ASSERT_TRUE(OsUtils::writeFile(path("target"), std::string("old content")));
    ASSERT_EQ(::mkdir(path("adir").c_str(), 0755), 0);

    struct Case {
        const char* label;
        std::string target;
    };
    const Case cases[] = {
        {"missing parent directory", path("nodir/target")},
        {"target is a directory", path("adir")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(OsUtils::writeFile(c.target, std::string("new")));
        EXPECT_FALSE(OsUtils::writeSecretFile(c.target, std::string("new")));
    }
    std::string out;
    ASSERT_TRUE(OsUtils::readFile(path("target"), out));
    EXPECT_EQ(out, "old content");
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces. A temporary left beside the targets would add a name here; the
    // next check looks for one inside "adir".
    EXPECT_EQ(sortedEntries(), (std::vector<std::string>{"adir", "target"}));
    EXPECT_TRUE(std::filesystem::is_empty(path("adir")));
}

TEST_F(OsUtilsTest, WriteFailingPartWayKeepsOldContent) {
    // A file-size limit makes write() fail after part of the data went out,
    // which is what a full disk does; root is not exempt from it.
    const std::string old = "old content that must survive";
    ASSERT_TRUE(OsUtils::writeFile(path("target"), old));
    const std::string big = patternBytes(64 * 1024);

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ kills the process by default. With the signal ignored, a write past the limit
    // returns an error that the code under test can handle.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    // Just the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again afterwards.
    struct rlimit small = saved;
    // 4096 bytes is far below the 65536 to be written but far above the old content, so the start
    // of the data fits and the rest does not.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Results are held in variables so that the limit and the signal action are restored before a
    // check can fail or print.
    const bool plain = OsUtils::writeFile(path("target"), big);
    const bool secret = OsUtils::writeSecretFile(path("target"), big);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(plain);
    EXPECT_FALSE(secret);
    std::string out;
    ASSERT_TRUE(OsUtils::readFile(path("target"), out));
    EXPECT_EQ(out, old);
    EXPECT_EQ(sortedEntries(), std::vector<std::string>{"target"});
}

TEST_F(OsUtilsTest, WriteIntoReadOnlyDirectoryFailsAndKeepsOldContent) {
    ASSERT_TRUE(OsUtils::writeFile(path("target"), std::string("old")));
    // Permissions do not bind root, so a root run checks as an unprivileged
    // user in a child process.
    const uid_t nobody = 65534;
    // The child gives up root before it changes the directory's mode, and chmod needs ownership,
    // so the directory is handed over first.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir_.c_str(), nobody, nobody), 0);
    }
    // The statement runs in a child process, so dropping root there does not affect this one. The
    // group is changed before the user, since setgid would no longer be permitted afterwards. Exit
    // code 2 means the privileges could not be dropped, 3 that chmod failed, and 1 that a write
    // succeeded or the old content was lost.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) std::_Exit(2);
            if (::chmod(dir_.c_str(), 0555) != 0) std::_Exit(3);
            const bool plain = OsUtils::writeFile(path("target"), std::string("new"));
            const bool secret = OsUtils::writeSecretFile(path("target"), std::string("new"));
            std::string out;
            const bool kept = OsUtils::readFile(path("target"), out) && out == "old";
            std::_Exit(!plain && !secret && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The child's chmod acted on the real directory and outlives the child, so the owner's access
    // is restored here.
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    std::string out;
    ASSERT_TRUE(OsUtils::readFile(path("target"), out));
    EXPECT_EQ(out, "old");
    EXPECT_EQ(sortedEntries(), std::vector<std::string>{"target"});
}

TEST_F(OsUtilsTest, ModesOfWrittenFiles) {
    struct Case {
        const char* label;
        bool secret;
        mode_t umaskValue;
        mode_t existingMode;  // 0: no earlier file
        mode_t expected;
    };
    // A new plain file gets 0666 less the umask: with 022 that is 0644. The 0600 rewrite runs with
    // umask 0, so a replacement file that took default permissions would show up as 0666. Secret
    // files must end at 0600 whatever the umask or the earlier mode.
    const Case cases[] = {
        {"plain new file follows the umask", false, 022, 0, 0644},
        {"plain rewrite keeps the earlier mode", false, 022, 0640, 0640},
        {"plain rewrite keeps a locked-down mode", false, 0, 0600, 0600},
        {"secret new file under an open umask", true, 0, 0, 0600},
        {"secret rewrite of a world-readable file", true, 022, 0644, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string p = path("f");
        ::unlink(p.c_str());
        if (c.existingMode) {
            ASSERT_TRUE(OsUtils::writeFile(p, std::string("earlier")));
            // chmod ignores the umask, so the earlier file has exactly the mode in the table.
            ASSERT_EQ(::chmod(p.c_str(), c.existingMode), 0);
        }
        // The umask belongs to the whole process. It is restored before the ASSERT below, which
        // could otherwise leave it changed for later tests.
        const mode_t previousUmask = ::umask(c.umaskValue);
        const bool ok = c.secret ? OsUtils::writeSecretFile(p, std::string("secret"))
                                 : OsUtils::writeFile(p, std::string("secret"));
        ::umask(previousUmask);
        ASSERT_TRUE(ok);
        EXPECT_EQ(modeOf(p), c.expected);
        std::string out;
        ASSERT_TRUE(OsUtils::readFile(p, out));
        EXPECT_EQ(out, "secret");
    }
}

TEST_F(OsUtilsTest, ConcurrentReadersNeverSeeATornFile) {
    // Each writer's content is distinct and long enough to need several
    // writes by the kernel's page cache; a reader must only ever see one of
    // them whole.
    constexpr int WRITERS = 3;
    constexpr int ROUNDS = 40;
    std::vector<std::string> contents;
    // Lengths are 20000, 23000 and 26000 with the letters a, b and c, so both a mixture and a
    // truncated copy differ from all three contents.
    for (int w = 0; w < WRITERS; ++w) contents.push_back(std::string(20000 + w * 3000, char('a' + w)));
    // The file exists before the threads start, so a reader that fails to open it has found a gap
    // in a replacement, which counts as torn.
    ASSERT_TRUE(OsUtils::writeFile(path("shared"), contents[0]));

    std::atomic<int> writersLeft{WRITERS};
    std::atomic<int> failedWrites{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < ROUNDS; ++r)
                if (!OsUtils::writeFile(path("shared"), contents[w])) failedWrites.fetch_add(1);
            // Counted down after the writer's last round, so the reader keeps going for as long as
            // a replacement may still happen.
            writersLeft.fetch_sub(1);
        });
    }
    int torn = 0, reads = 0;
    // The read count is a second bound on the loop, in case the writers take very long.
    while (writersLeft.load() > 0 && reads < 100000) {
        std::string out;
        if (!OsUtils::readFile(path("shared"), out)) {
            ++torn;
            break;
        }
        ++reads;
        if (std::find(contents.begin(), contents.end(), out) == contents.end()) ++torn;
    }
    // Joining comes before the checks: the failure count and the directory listing are final only
    // then, and destroying a joinable thread would end the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failedWrites.load(), 0);
    EXPECT_EQ(torn, 0) << "after " << reads << " reads";
    EXPECT_EQ(sortedEntries(), std::vector<std::string>{"shared"});
}

TEST_F(OsUtilsTest, ListDirectoryLeavesOutSubdirectories) {
    ASSERT_TRUE(OsUtils::writeFile(path("file"), std::string("x")));
    ASSERT_EQ(::mkdir(path("subdir").c_str(), 0755), 0);
    // A link counts by its own entry type, even when it points at a directory.
    ASSERT_EQ(::symlink("subdir", path("link").c_str()), 0);
    // A dangling link has no target to examine, so a listing that followed links would drop it or
    // fail on it.
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);

    std::vector<std::string> names = OsUtils::listDirectory(dir_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "file", "link"}));

    // An empty directory, a missing one and a plain file all give an empty list, so a caller can't
    // tell these cases apart by the result.
    EXPECT_TRUE(OsUtils::listDirectory(path("subdir")).empty());
    EXPECT_TRUE(OsUtils::listDirectory(path("missing")).empty());
    EXPECT_TRUE(OsUtils::listDirectory(path("file")).empty());
}

TEST_F(OsUtilsTest, LockDownFileRestrictsToOwner) {
    ASSERT_TRUE(OsUtils::writeFile(path("f"), std::string("x")));
    ASSERT_EQ(::chmod(path("f").c_str(), 0666), 0);
    ASSERT_EQ(::mkdir(path("d").c_str(), 0777), 0);
    // mkdir applies the umask, which could turn 0777 into 0755. The separate chmod makes the
    // starting mode certain.
    ASSERT_EQ(::chmod(path("d").c_str(), 0777), 0);
    OsUtils::lockDownFile(path("f"), false);
    // The flag marks a directory, which keeps the owner's execute bit (0700 and not 0600) because
    // without it the owner could not enter.
    OsUtils::lockDownFile(path("d"), true);
    EXPECT_EQ(modeOf(path("f")), mode_t(0600));
    EXPECT_EQ(modeOf(path("d")), mode_t(0700));
    OsUtils::lockDownFile(path("missing"), false);  // silently nothing
}

TEST(OsUtilsResolveTest, AddressesAreUniqueSortedAndPortless) {
    // Only names answered without the network: numeric forms and the hosts
    // file. "localhost" comes back once per socket type from the resolver.
    struct Case {
        const char* name;
        const char* mustContain;
    };
    // The last row expects all eight groups written out with leading zeros, which is the form
    // toIpString gives for "::1".
    const Case cases[] = {
        {"localhost", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<InetAddress> found = OsUtils::resolve(c.name);
        ASSERT_FALSE(found.empty());
        EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
        int matches = 0;
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_FALSE(found[i].isNil());
            EXPECT_EQ(found[i].port(), 0u);
            if (found[i].toIpString() == c.mustContain) ++matches;
            // Compares each pair once. Sorting alone would not show a duplicate, since equal
            // neighbours still count as sorted.
            for (size_t j = i + 1; j < found.size(); ++j) EXPECT_FALSE(found[i].ipsEqual(found[j]));
            if (i > 0) {
                EXPECT_FALSE(found[i - 1].isV6() && found[i].isV4()) << "IPv4 sorts first";
            }
        }
        EXPECT_EQ(matches, 1);
    }
}

TEST(OsUtilsResolveTest, DefaultHomePath) { EXPECT_EQ(OsUtils::defaultHomePath(), "/var/lib/kelvorin-one"); }

}  // namespace
}  // namespace kv
