#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/Launcher.hpp"
#include "host/BindError.hpp"
#include "host/OsUtils.hpp"

namespace kv {
namespace {

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Gives a marker instead of an empty string when reading fails, so a missing file cannot pass for
// an empty one in a comparison.
std::string readAll(const std::string& p) {
    std::string s;
    return OsUtils::readFile(p, s) ? s : std::string("<unreadable>");
}

// A service that runs a script: `body` decides what run() returns and may
// block until terminate() wakes it through a pipe, as the real host does.
class ScriptedService : public Service {
public:
    ScriptedService(std::function<TerminationReason(ScriptedService&)> body, std::string message)
        : body_(std::move(body)), message_(std::move(message)) {
        // Throwing here means the destructor does not run, so a failed construction neither closes
        // the unset descriptors nor counts as destroyed.
        if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
    }
    ~ScriptedService() override {
        ::close(wake_[0]);
        ::close(wake_[1]);
        // Lets a test prove that the loop deleted the services it was given, since the test itself
        // keeps no pointer to them.
        ++destroyed;
    }
    TerminationReason run() override { return body_(*this); }
    std::string fatalErrorMessage() const override { return message_; }
    // The flag is set before the byte is written, so a waiter woken by the pipe finds it already
    // true.
    void terminate() override {
        terminated.store(true);
        const char b = 1;
        (void)!::write(wake_[1], &b, 1);
    }
    // Blocks until terminate() or until the bound runs out.
    bool waitForTerminate() {
        // At most 100 rounds of 100 ms, about 10 s in all. The byte is never read back, so the
        // flag, not the state of the pipe, ends the loop.
        for (int i = 0; i < 100 && !terminated.load(); ++i) {
            // Both the set and the timeout are rebuilt in each round because select() may
            // overwrite them.
            fd_set r;
            FD_ZERO(&r);
            FD_SET(wake_[0], &r);
            struct timeval tv = {0, 100000};
            ::select(wake_[0] + 1, &r, nullptr, nullptr, &tv);
        }
        return terminated.load();
    }

    // Atomic because terminate() may run on another thread, or in the middle of the script, while
    // waitForTerminate() polls it.
    std::atomic<bool> terminated{false};
    // Static, so it outlives the services it counts; SetUp() puts it back to zero because it also
    // outlives each test.
    static int destroyed;

private:
    std::function<TerminationReason(ScriptedService&)> body_;
    std::string message_;
    int wake_[2];
};
int ScriptedService::destroyed = 0;

class LauncherServiceLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal, because mkdtemp() replaces the X
        // characters in place.
        char name[] = "/tmp/kv-launcher-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        home_ = name;
        ScriptedService::destroyed = 0;
        resetErrors();
    }
    void TearDown() override {
        closeErrors();
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    std::string path(const char* name) const { return home_ + "/" + name; }
    // The stream is closed before the buffer is freed, since closing still flushes into it and may
    // move it. Clearing the pointers makes a repeated call harmless, as when SetUp() gets here
    // with nothing open.
    void closeErrors() {
        if (errors_) std::fclose(errors_);
        std::free(errorText_);
        errors_ = nullptr;
        errorText_ = nullptr;
        errorSize_ = 0;
    }
    void resetErrors() {
        closeErrors();
        errors_ = ::open_memstream(&errorText_, &errorSize_);
        ASSERT_NE(errors_, nullptr);
    }
    // The buffer pointer and size of a memory stream are only valid after a flush, so the flush
    // must come before they are read.
    std::string errors() {
        std::fflush(errors_);
        return std::string(errorText_, errorSize_);
    }
    // A factory that hands out one scripted service per call, in order.
    ServiceFactory factoryFor(std::vector<std::function<TerminationReason(ScriptedService&)>> bodies,
                              std::string message = "") {
        // The scripts and message are captured by value, so the factory can be stored in a table
        // and called later. The fixture is captured by pointer for its call log.
        return [this, bodies, message](const std::string& homePath, unsigned port) -> Service* {
            createdWith_.push_back(homePath + ":" + std::to_string(port));
            // The index comes from the log: the first call makes its size 1 and picks script 0,
            // the next picks script 1. Entries left from an earlier run would shift the choice.
            const size_t i = createdWith_.size() - 1;
            // One restart too many thus surfaces as a reported failure with status 1 instead of an
            // out-of-range read.
            if (i >= bodies.size()) throw std::runtime_error("too many services created");
            // Ownership passes to the loop, which the tests confirm through the destroyed count.
            return new ScriptedService(bodies[i], message);
        };
    }
    int run(const ServiceFactory& factory, unsigned port = 9993) {
        return runService("kvtest", home_, port, factory, errors_);
    }

    std::string home_;
    std::vector<std::string> createdWith_;
    FILE* errors_ = nullptr;
    char* errorText_ = nullptr;
    size_t errorSize_ = 0;
};

TEST_F(LauncherServiceLoopTest, StopEndsWithStatusZeroAndRemovesThePidFile) {
    std::string pidSeen;
    const int status = run(factoryFor({[&](ScriptedService&) {
        // Read from inside the script because the file is gone by the time the loop returns.
        pidSeen = readAll(path("kelvorin-one.pid"));
        return STOPPED;
    }}), 4242);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pidSeen, std::to_string(::getpid()));  // decimal, no newline
    EXPECT_FALSE(exists(path("kelvorin-one.pid")));
    // A single entry shows that the port reached the factory unchanged and that stopping did not
    // lead to a restart.
    EXPECT_EQ(createdWith_, std::vector<std::string>{home_ + ":4242"});
    EXPECT_EQ(ScriptedService::destroyed, 1);
    EXPECT_EQ(errors(), "");
}

TEST_F(LauncherServiceLoopTest, FailuresReportTheirTextAndStatusOne) {
    struct Case {
        const char* label;
        ServiceFactory factory;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"fatal error from run", factoryFor({[](ScriptedService&) { return FATAL_ERROR; }}, "disk on fire"),
         "kvtest: fatal error: disk on fire\n"},
        {"creation throws", [](const std::string&, unsigned) -> Service* {
             // An exception during creation is reported in the same form as a fatal error returned
             // by run(), with its text after the fixed prefix.
             throw std::runtime_error("cannot bind to port");
         },
         "kvtest: fatal error: cannot bind to port\n"},
        {"run throws", factoryFor({[](ScriptedService&) -> TerminationReason {
             throw std::runtime_error("escaped");
         }}),
         "kvtest: fatal error: escaped\n"},
        {"binding fails: the fixed text, then what was tried and why", [](const std::string&, unsigned) -> Service* {
             // Unlike other exceptions, this type yields two lines: a fixed one, then its own text
             // followed by a hint about choosing another port.
             throw BindError("UDP 0.0.0.0/9993: Address already in use");
         },
         "kvtest: fatal error: cannot bind to port\nkvtest: UDP 0.0.0.0/9993: Address already in use; is another "
         "program using it? choose another port with -p<port>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        resetErrors();
        // Needed because several cases use factoryFor(). Without it, "run throws" would find the
        // entry of the first case, compute index 1 with only one script, and report "too many
        // services created".
        createdWith_.clear();
        EXPECT_EQ(run(c.factory), 1);
        EXPECT_EQ(errors(), c.expected);
        EXPECT_FALSE(exists(path("kelvorin-one.pid")));
    }
}

TEST_F(LauncherServiceLoopTest, FatalErrorNamesWhatInTheHomeIsInTheWay) {
    // The scripted service never touches this directory. The second line of the expected output
    // therefore comes from the launcher looking at the home after the failure.
    ASSERT_EQ(::mkdir(path("authtoken.secret").c_str(), 0700), 0);
    EXPECT_EQ(run(factoryFor({[](ScriptedService&) { return FATAL_ERROR; }}, "authtoken.secret could not be written")),
              1);
    EXPECT_EQ(errors(), "kvtest: fatal error: authtoken.secret could not be written\nkvtest: " +
                            path("authtoken.secret") + " is a directory, not a file\n");
}

TEST_F(LauncherServiceLoopTest, AddressCollisionSetsTheIdentityAsideAndRestarts) {
    ASSERT_TRUE(OsUtils::writeFile(path("identity.secret"), std::string("old:0:secret-identity")));
    ASSERT_TRUE(OsUtils::writeFile(path("identity.public"), std::string("old:0:public-identity")));
    // An older saved copy is already there, so the test also shows that a new collision replaces
    // it.
    ASSERT_TRUE(OsUtils::writeFile(path("identity.secret.saved_after_collision"), std::string("older")));

    bool secondSawCleanHome = false;
    std::string savedSeen;
    mode_t savedMode = 0;
    std::string pidSeen;
    const int status = run(factoryFor({
        [](ScriptedService&) { return ADDRESS_COLLISION; },
        [&](ScriptedService&) {
            // This script starts after the collision has been handled, so it sees the home exactly
            // as a restarted service would.
            secondSawCleanHome = !exists(path("identity.secret")) && !exists(path("identity.public"));
            savedSeen = readAll(path("identity.secret.saved_after_collision"));
            struct stat st;
            // The mask drops the file type bits and keeps the permissions, which must be 0600
            // because the copy holds the secret.
            if (::stat(path("identity.secret.saved_after_collision").c_str(), &st) == 0)
                savedMode = st.st_mode & 07777;
            pidSeen = readAll(path("kelvorin-one.pid"));
            return STOPPED;
        },
    }), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(secondSawCleanHome);
    EXPECT_EQ(savedSeen, "old:0:secret-identity");
    EXPECT_EQ(savedMode, mode_t(0600));
    EXPECT_EQ(pidSeen, std::to_string(::getpid()));  // the process did not change
    // Port 0 is handed on as 0 both times; the restart repeats the original request.
    EXPECT_EQ(createdWith_, (std::vector<std::string>{home_ + ":0", home_ + ":0"}));
    EXPECT_EQ(ScriptedService::destroyed, 2);
    EXPECT_EQ(errors(), "");
}

TEST_F(LauncherServiceLoopTest, AddressCollisionWithoutSecretIdentityJustRestarts) {
    // An empty secret counts as no secret: nothing is saved and the public file stays.
    for (bool emptySecret : {false, true}) {
        SCOPED_TRACE(emptySecret ? "empty identity.secret" : "no identity.secret");
        // Each pass creates three services, so without this the second pass would start at index 3
        // and run out of scripts.
        createdWith_.clear();
        ::unlink(path("identity.secret").c_str());
        if (emptySecret) {
            ASSERT_TRUE(OsUtils::writeFile(path("identity.secret"), std::string()));
        }
        ASSERT_TRUE(OsUtils::writeFile(path("identity.public"), std::string("pub")));
        EXPECT_EQ(run(factoryFor({[](ScriptedService&) { return ADDRESS_COLLISION; },
                                  [](ScriptedService&) { return ADDRESS_COLLISION; },
                                  [](ScriptedService&) { return STOPPED; }})),
                  0);
        EXPECT_EQ(createdWith_.size(), 3u);
        EXPECT_FALSE(exists(path("identity.secret.saved_after_collision")));
        EXPECT_EQ(readAll(path("identity.public")), "pub");
    }
}

TEST_F(LauncherServiceLoopTest, AddressCollisionKeepsTheIdentityWhenItCannotBeSaved) {
    // The only copy of the secret must not be deleted when the saved copy
    // could not be written.
    ASSERT_TRUE(OsUtils::writeFile(path("identity.secret"), std::string("old-secret")));
    ASSERT_TRUE(OsUtils::writeFile(path("identity.public"), std::string("old-public")));
    // A directory under the target name blocks the write even when the tests run as root, which
    // permission bits would not.
    ASSERT_EQ(::mkdir(path("identity.secret.saved_after_collision").c_str(), 0755), 0);
    EXPECT_EQ(run(factoryFor({[](ScriptedService&) { return ADDRESS_COLLISION; },
                              [](ScriptedService&) { return STOPPED; }})),
              0);
    EXPECT_EQ(readAll(path("identity.secret")), "old-secret");
    EXPECT_EQ(readAll(path("identity.public")), "old-public");
    EXPECT_NE(errors().find("kvtest: could not write identity.secret.saved_after_collision"), std::string::npos);
    EXPECT_EQ(createdWith_.size(), 2u);
}

TEST_F(LauncherServiceLoopTest, MissingHomeDirectoryStillRunsWithoutPidFile) {
    // Both run() and path() use home_, so it is redirected for the test and then restored, or
    // TearDown() would leave the real temporary directory behind. The checks between are
    // non-fatal, so the restoring line is reached.
    const std::string saved = home_;
    home_ += "/missing";
    EXPECT_EQ(run(factoryFor({[](ScriptedService&) { return STOPPED; }})), 0);
    EXPECT_FALSE(exists(home_));
    home_ = saved;
}

// The first service holds its pid file locked: a second loop on the same
// home must not create a service (which would take over the port file) and
// must leave the first one's pid file in place.
TEST_F(LauncherServiceLoopTest, SecondLoopOnTheSameHomeIsRefusedWithTheFirstOnesPid) {
    int secondStatus = -1;
    bool secondCreated = false;
    std::string pidDuringSecond;
    std::string secondErrors;
    // The second loop runs inside the first one's script, which guarantees that the first still
    // holds its lock. Both share one process, so the refusal must also work within a single
    // process, and the pid it names is this one.
    const int status = run(factoryFor({[&](ScriptedService&) {
        char* text = nullptr;
        size_t size = 0;
        FILE* second = ::open_memstream(&text, &size);
        secondStatus = runService("kvsecond", home_, 4243, [&](const std::string&, unsigned) -> Service* {
            secondCreated = true;
            return nullptr;
        }, second);
        std::fclose(second);
        secondErrors.assign(text, size);
        std::free(text);
        // Read after the second loop has returned, to show that its exit path did not remove or
        // rewrite the file.
        pidDuringSecond = readAll(path("kelvorin-one.pid"));
        return STOPPED;
    }}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(secondStatus, 1);
    EXPECT_FALSE(secondCreated);
    EXPECT_EQ(pidDuringSecond, std::to_string(::getpid()));
    // Comparing the position with 0 requires this line to come first but allows more text after
    // it.
    EXPECT_EQ(secondErrors.find("kvsecond: fatal error: another service is already running on " + home_ + " (pid " +
                                std::to_string(::getpid()) + ")\n"),
              0u)
        << secondErrors;
    // Once the first has stopped, the home is free again.
    EXPECT_FALSE(exists(path("kelvorin-one.pid")));
    EXPECT_EQ(runService("kvthird", home_, 1, [](const std::string&, unsigned) -> Service* {
        return new ScriptedService([](ScriptedService&) { return STOPPED; }, "");
    }, errors_), 0);
}

// A service reports serving once; the loop passes that on, and a restart
// after a collision reports it again.
TEST_F(LauncherServiceLoopTest, ServingIsPassedOnForEachService) {
    class ReportingService : public ScriptedService {
    public:
        using ScriptedService::ScriptedService;
        TerminationReason run() override {
            // Reports before the script runs, so even a service that ends at once with a collision
            // has announced itself.
            reportReady();
            return ScriptedService::run();
        }
    };
    int served = 0;
    int calls = 0;
    const ServiceFactory factory = [&](const std::string&, unsigned) -> Service* {
        // The first service collides and the second stops, which gives exactly one restart. The
        // reason is then captured by value because this local is gone when run() is called.
        const TerminationReason reason = ++calls == 1 ? ADDRESS_COLLISION : STOPPED;
        return new ReportingService([reason](ScriptedService&) { return reason; }, "");
    };
    EXPECT_EQ(runService("kvtest", home_, 1, factory, errors_, [&] { ++served; }), 0);
    EXPECT_EQ(served, 2);
}

// Restores the default dispositions the launcher changed, so later tests in
// this process are not affected.
struct SignalDispositionGuard {
    // Works from a destructor so that the dispositions are also restored when a fatal assertion
    // leaves the test early.
    ~SignalDispositionGuard() {
        for (int s : {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGINT, SIGTERM, SIGQUIT}) ::signal(s, SIG_DFL);
    }
};

TEST_F(LauncherServiceLoopTest, StopSignalWhileRunningMakesRunReturnStopped) {
    SignalDispositionGuard guard;
    // Installed once for all three passes, so the handlers must keep working after an earlier
    // service has been stopped by a signal.
    installLauncherSignalHandlers();
    for (int signo : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signo));
        createdWith_.clear();
        std::atomic<bool> running{false};
        std::thread killer([&] {
            // Holds the signal back until the script is running, for at most 1000 waits of 5 ms.
            // Without a service, a stop signal ends the process at once, which here would take the
            // whole test program with it.
            for (int i = 0; i < 1000 && !running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::kill(::getpid(), signo);
        });
        const int status = run(factoryFor({[&](ScriptedService& s) {
            running.store(true);
            // If the wait runs out, the fatal reason turns a lost signal into status 1 with a
            // readable message instead of a hang.
            return s.waitForTerminate() ? STOPPED : FATAL_ERROR;
        }}, "terminate never arrived"));
        // Joined before the pass ends because the thread refers to its local variables.
        killer.join();
        EXPECT_EQ(status, 0) << errors();
        EXPECT_FALSE(exists(path("kelvorin-one.pid")));
    }
}

TEST_F(LauncherServiceLoopTest, HangupAndOtherSignalsDoNotDisturbTheService) {
    SignalDispositionGuard guard;
    installLauncherSignalHandlers();
    // Starts as true so that the final check fails if the script never ran.
    std::atomic<bool> terminatedBySignal{true};
    const int status = run(factoryFor({[&](ScriptedService& s) {
        // raise() returns only after a handler has run, so the flag can be checked straight
        // afterwards. By default these signals would end the process.
        for (int signo : {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) ::raise(signo);
        terminatedBySignal.store(s.terminated.load());
        return STOPPED;
    }}));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(terminatedBySignal.load());
}

TEST(LauncherSignalDeathTest, StopSignalWithoutServiceEndsAtOnceWithStatusZero) {
    for (int signo : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signo));
        // The statement runs in a child process, so the handlers do not leak into later tests.
        // Status 7 would mean that the signal did not end the child.
        EXPECT_EXIT(
            {
                installLauncherSignalHandlers();
                ::raise(signo);
                std::_Exit(7);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(LauncherHomePathTest, CreatesEveryComponentAndAcceptsExistingOnes) {
    char name[] = "/tmp/kv-launcher-home-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string base = name;
    struct Case {
        const char* label;
        std::string homePath;
        bool ok;
        std::vector<std::string> mustExist;
        std::vector<std::string> mustNotExist;
    };
    ASSERT_TRUE(OsUtils::writeFile(base + "/plainfile", std::string("x")));
    // The cases run in order on one directory tree: "already there" relies on "nested" having made
    // a/b. In "dot-dot", f must be created before ".." can be resolved through it, so both f and g
    // exist afterwards.
    const std::vector<Case> cases = {
        {"nested", base + "/a/b/c", true, {base + "/a", base + "/a/b", base + "/a/b/c"}, {}},
        {"already there", base + "/a/b", true, {base + "/a/b"}, {}},
        {"dot and double slash", base + "//d/./e/", true, {base + "/d", base + "/d/e"}, {}},
        {"dot-dot", base + "/f/../g", true, {base + "/f", base + "/g"}, {}},
        {"below a file", base + "/plainfile/h", false, {}, {base + "/plainfile/h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(createHomePath(c.homePath), c.ok);
        for (const std::string& p : c.mustExist) EXPECT_TRUE(std::filesystem::is_directory(p)) << p;
        for (const std::string& p : c.mustNotExist) EXPECT_FALSE(exists(p)) << p;
    }
    struct stat st;
    ASSERT_EQ(::stat((base + "/a/b/c").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 077, for
    // example, the expected mode is 0755 & ~077 = 0700.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0755 & ~mask));
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

}  // namespace
}  // namespace kv
