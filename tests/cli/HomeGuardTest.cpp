#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/DaemonWait.hpp"
#include "cli/HomeGuard.hpp"
#include "core/Identity.hpp"
#include "host/OsUtils.hpp"

namespace kv {
namespace {

class HomeGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/kv-homeguard-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        home_ = name;
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failed clean-up there and does not throw out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    std::string path(const std::string& name) const { return home_ + "/" + name; }
    bool exists(const std::string& name) const { return ::access(path(name).c_str(), F_OK) == 0; }
    std::string read(const std::string& name) const {
        std::string s;
        // The marker lets a failed comparison tell a file that cannot be read from one that is
        // empty.
        return OsUtils::readFile(path(name), s) ? s : std::string("<unreadable>");
    }
    void write(const std::string& name, const std::string& text) const {
        ASSERT_TRUE(OsUtils::writeFile(path(name), text));
    }
    // Runs the guard and returns what it printed.
    std::string guard(bool expectStart = true) {
        char* text = nullptr;
        size_t size = 0;
        FILE* errors = ::open_memstream(&text, &size);
        EXPECT_EQ(setDamagedIdentityAside("kvtest", home_, errors), expectStart);
        // The memory stream brings text and size up to date on close, so both are read only after
        // this; the buffer then belongs to the caller, who must free it.
        std::fclose(errors);
        std::string out(text, size);
        std::free(text);
        return out;
    }

    std::string home_;
};

// A home mounted read-only (a mount namespace of a child of its own, so
// nothing outside changes): the lock is still exclusive, with and without
// a pid file left from an earlier start, and nothing in the home is
// removed. Each case runs in a child whose exit status names the first
// check that failed.
TEST_F(HomeGuardTest, ReadOnlyHomeStillHasOneHolder) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for a read-only bind mount";
    struct Case {
        const char* label;
        bool stalePidFile;
    } cases[] = {{"no pid file", false}, {"pid file of an earlier start", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string pidPath = path("kelvorin-one.pid");
        ::unlink(pidPath.c_str());
        if (c.stalePidFile) write("kelvorin-one.pid", "123");
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(home_.c_str(), home_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, home_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                ::_exit(77);
            PidFileLock first(pidPath);
            if (first.heldByOther()) ::_exit(10);
            if (first.write(4711)) ::_exit(11);  // nothing can be written
            if (first.problem().empty()) ::_exit(12);
            {
                PidFileLock second(pidPath);
                if (!second.heldByOther()) ::_exit(13);
                if (second.otherPid() != "unknown") ::_exit(14);  // not the stale 123
            }
            first.release();
            PidFileLock third(pidPath);
            if (third.heldByOther()) ::_exit(15);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no read-only bind mount here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(exists("kelvorin-one.pid"), c.stalePidFile);
    }
}

TEST_F(HomeGuardTest, PidFileLockRefusesASecondHolderUntilReleased) {
    // The inner scope ends the life of both locks, so the checks after it see what the destructors
    // leave: no pid file, and a lock that can be taken again.
    const std::string pidPath = path("kelvorin-one.pid");
    {
        PidFileLock first(pidPath);
        ASSERT_FALSE(first.heldByOther()) << first.problem();
        ASSERT_TRUE(first.write(4711));
        EXPECT_EQ(read("kelvorin-one.pid"), "4711");
        ASSERT_TRUE(first.write(12));  // shorter: no digits of the old pid left over
        EXPECT_EQ(read("kelvorin-one.pid"), "12");

        PidFileLock second(pidPath);
        EXPECT_TRUE(second.heldByOther());
        EXPECT_EQ(second.otherPid(), "12");
        EXPECT_FALSE(second.write(99));
        second.release();  // holds nothing: must not delete the first one's file
        EXPECT_EQ(read("kelvorin-one.pid"), "12");
    }
    EXPECT_FALSE(exists("kelvorin-one.pid"));
    PidFileLock third(pidPath);
    EXPECT_FALSE(third.heldByOther());
}

TEST_F(HomeGuardTest, StalePidFileOfADeadServiceIsTakenOver) {
    // The file holds a pid but no PidFileLock has it locked, so the content alone must not count
    // as another holder.
    write("kelvorin-one.pid", "999999");
    PidFileLock lock(path("kelvorin-one.pid"));
    EXPECT_FALSE(lock.heldByOther());
    EXPECT_TRUE(lock.write(5));
    EXPECT_EQ(read("kelvorin-one.pid"), "5");
}

TEST_F(HomeGuardTest, PidFileInAMissingDirectoryIsAProblemNotARefusal) {
    PidFileLock lock(path("missing/kelvorin-one.pid"));
    EXPECT_FALSE(lock.heldByOther());
    EXPECT_FALSE(lock.write(5));
    EXPECT_NE(lock.problem(), "");
}

TEST_F(HomeGuardTest, DamagedIdentityIsMovedAsideAndNamed) {
    Identity id;
    id.generate();
    const std::string secret = id.toString(true);
    const std::string publicOnly = id.toString(false);
    struct Row {
        const char* label;
        std::string content;
        bool moved;
    } rows[] = {
        {"a secret identity stays", secret, false},
        {"a secret identity with a newline stays", secret + "\n", false},
        {"a public identity cannot run a node", publicOnly, true},
        {"truncated", secret.substr(0, secret.size() / 2), true},
        {"garbage", "not an identity at all", true},
        {"a flipped hex digit in the key text", secret.substr(0, 20) + "x" + secret.substr(21), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Both names are cleared for each row. A damaged copy left by the row before would push
        // the next one to a numbered name, and the expected message would no longer match.
        std::filesystem::remove(path("identity.secret"));
        std::filesystem::remove(path("identity.secret.damaged"));
        write("identity.secret", row.content);
        const std::string said = guard();
        EXPECT_EQ(exists("identity.secret"), !row.moved);
        if (row.moved) {
            EXPECT_EQ(read("identity.secret.damaged"), row.content);
            EXPECT_EQ(said, "kvtest: " + path("identity.secret") + " is not a secret identity; moved it to " +
                                path("identity.secret.damaged") + " and making a new identity\n");
        } else {
            EXPECT_EQ(read("identity.secret"), row.content);
            EXPECT_EQ(said, "");
        }
    }
}

TEST_F(HomeGuardTest, EarlierDamagedCopiesAreNeverReplaced) {
    write("identity.secret.damaged", "first");
    write("identity.secret.damaged.1", "second");
    write("identity.secret", "third");
    // The plain name and .1 are taken, so the third copy must get .2, and the message must name
    // that path.
    EXPECT_NE(guard().find(path("identity.secret.damaged.2")), std::string::npos);
    EXPECT_EQ(read("identity.secret.damaged"), "first");
    EXPECT_EQ(read("identity.secret.damaged.1"), "second");
    EXPECT_EQ(read("identity.secret.damaged.2"), "third");
}

TEST_F(HomeGuardTest, MissingOrEmptyIdentityNeedsNothing) {
    // The first call runs with no identity file at all, the second with an empty one, which must
    // also stay where it is.
    EXPECT_EQ(guard(), "");
    write("identity.secret", "");
    EXPECT_EQ(guard(), "");
    EXPECT_TRUE(exists("identity.secret"));
}

// The parent of "-d" ends with what became of the child.
TEST(DaemonWaitTest, ParentEndsWithTheChildsOutcome) {
    struct Row {
        const char* label;
        bool reportsReady;
        int childStatus;
        int expected;
    } rows[] = {
        {"serving", true, 0, 0},
        {"failed before serving", false, 1, 1},
        {"ended with another status", false, 3, 3},
        {"stopped before serving", false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        // Flushes all stdio streams before the fork, so the child starts without a copy of output
        // still waiting in buffers.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(p[0]);
            if (row.reportsReady) {
                const char b = DAEMON_READY_BYTE;
                (void)!::write(p[1], &b, 1);
                ::pause();  // serving until the test ends it
            }
            ::_exit(row.childStatus);
        }
        ::close(p[1]);
        EXPECT_EQ(waitForDaemon("kvtest", child, p[0]), row.expected);
        // The serving child is still blocked in pause(), so it is killed and reaped here; the
        // other children have exited by themselves.
        if (row.reportsReady) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
}

}  // namespace
}  // namespace kv
