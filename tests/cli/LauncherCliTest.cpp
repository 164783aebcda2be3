#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/Banner.hpp"

namespace kv {
namespace {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 if it did not exit normally
};

std::string withProgram(std::string text, const std::string& program) {
    for (size_t at = 0; (at = text.find(program, at)) != std::string::npos;) text.replace(at, program.size(), "PROG");
    return text;
}

struct RunOptions {
    std::string cwd;
    bool dropToNobody = false;  // setuid(65534) in the child before exec
};

// Runs `file` with argv {argv0, args...}, collecting both streams until every
// writer (including a forked daemon) has closed them. Bounded: anything
// still running after 10 s is killed, by its pid, and fails the test.
Outcome runProgram(const std::string& file, const std::string& argv0, const std::vector<std::string>& args,
                   const RunOptions& options = RunOptions()) {
    Outcome r;
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    std::vector<std::string> words{argv0};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        if (options.dropToNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
        ::execv(file.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return r;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    bool timedOut = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        if (::poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);

    int wstatus = 0;
    if (timedOut) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    EXPECT_FALSE(timedOut) << "the program did not finish in time";
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    return r;
}

Outcome runExe(const std::vector<std::string>& args, const RunOptions& options = RunOptions()) {
    return runProgram(KV_EXE_PATH, KV_EXE_PATH, args, options);
}

std::string serviceHelp(const std::string& program) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = ::open_memstream(&text, &size);
    printBanner(f);
    std::fclose(f);
    std::string banner(text, size);
    std::free(text);
    return banner + "Usage: " + program + " [-switches] [home directory]\n\n" +
           "Available switches:\n"
           "  -h                - Display this help\n"
           "  -v                - Show version\n"
           "  -U                - Run as unprivileged user (skip privilege check)\n"
           "  -p<port>          - Port for UDP and TCP/HTTP (default: 9993, 0 for random)\n"
           "  -d                - Fork and run as daemon (Unix-ish OSes)\n"
           "  -i                - Generate and manage identities (kelvorin-idtool)\n"
           "  -q                - Query API (kelvorin-cli)\n";
}

class LauncherCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/kv-launcher-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool exists(const std::string& name) const { return ::access((dir_ + "/" + name).c_str(), F_OK) == 0; }

    std::string dir_;
};

TEST(LauncherBannerTest, OpensWithTheVersionLineThenTwoLinesAndAnEmptyLine) {
    const std::string help = serviceHelp("x");
    ASSERT_EQ(help.compare(0, 27, "Kelvorin One version 1.1.0\n"), 0);
    const size_t second = 27, third = help.find('\n', second) + 1, empty = help.find('\n', third) + 1;
    EXPECT_GT(third - second, 1u);
    EXPECT_GT(empty - third, 1u);
    EXPECT_EQ(help[empty], '\n');
    EXPECT_EQ(help.compare(empty + 1, 7, "Usage: "), 0);
}

TEST_F(LauncherCliTest, SwitchesBeforeAnyServiceWork) {
    const std::string help = serviceHelp(KV_EXE_PATH);
    const std::string version = "1.1.0\n";
    const std::string prog = KV_EXE_PATH;
    const std::string h1 = dir_ + "/first", h2 = dir_ + "/second";
    const std::string seeHelp = "; see " + prog + " -h\n";
    const std::string portRule = "\": give a number from 0 to 65535 (0 for a random port)\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string err = "";  // the one line on standard error
    };
    // Arguments are taken left to right, so "-v" after a switch shows that
    // the switch was accepted without starting anything, and a "-v" after a
    // refused one keeps a faulty build from starting a service on the
    // default home. A word or switch not understood is status 2, a bad
    // value status 1; neither prints the help on standard output, where a
    // script would take it for a result.
    const std::vector<Case> cases = {
        {{"-v"}, version, 0},
        {{"-vxyz"}, version, 0},
        {{"--version"}, version, 0},
        {{"-h", "-v"}, help, 0},
        {{"-hzz", "-v"}, help, 0},
        {{"--help"}, help, 0},
        {{"-x", "-v"}, "", 2, prog + ": unknown switch -x" + seeHelp},
        {{"-", "-v"}, "", 2, prog + ": unknown switch -" + seeHelp},
        {{"--port=9993", "-v"}, "", 2, prog + ": unknown switch --port=9993" + seeHelp},
        {{"-ifoo", "-v"}, "", 2, prog + ": unknown switch -ifoo" + seeHelp},
        {{"-qbar", "-v"}, "", 2, prog + ": unknown switch -qbar" + seeHelp},
        {{"-Uxyz", "-v"}, "", 2, prog + ": unknown switch -Uxyz" + seeHelp},
        {{"-dfoo", "-v"}, "", 2, prog + ": unknown switch -dfoo" + seeHelp},
        {{"-\xc3\xa9t\xc3\xa9", "-v"}, "", 2, prog + ": unknown switch -\xc3\xa9t\xc3\xa9" + seeHelp},
        {{"-U", "-d", "-v"}, version, 0},
        {{"-p65535", "-v"}, version, 0},
        {{"-p", "65535", "-v"}, version, 0},
        {{"-p0", "-v"}, version, 0},
        {{"-p", "0", "-v"}, version, 0},
        {{"-p65536", "-v"}, "", 1, prog + ": bad port \"65536" + portRule},
        {{"-v", "-p65536"}, version, 0},
        {{"-p4294967296", "-v"}, "", 1, prog + ": bad port \"4294967296" + portRule},  // must not wrap to 0
        {{"-p99999999999999999999999", "-v"}, "", 1, prog + ": bad port \"99999999999999999999999" + portRule},
        {{"-pabc", "-v"}, "", 1, prog + ": bad port \"abc" + portRule},
        {{"-p-1", "-v"}, "", 1, prog + ": bad port \"-1" + portRule},
        {{"-p12abc", "-v"}, "", 1, prog + ": bad port \"12abc" + portRule},
        {{"-p", "99 3", "-v"}, "", 1, prog + ": bad port \"99 3" + portRule},
        {{"-p", "", "-v"}, "", 1, prog + ": bad port \"" + portRule},
        {{"-p", "-v"}, "", 1, prog + ": bad port \"-v" + portRule},
        {{"-p"}, "", 1, prog + ": -p needs a port: a number from 0 to 65535 (0 for a random port)\n"},
        {{h1, h2, "-v"}, "", 2, prog + ": two home directories given (" + h1 + " and " + h2 + ")" + seeHelp},
        {{h1, "-v", h2}, version, 0},
        // Refused before the home is created: nothing is left behind.
        {{h1, "-x"}, "", 2, prog + ": unknown switch -x" + seeHelp},
        {{h1, "-p", "9 9"}, "", 1, prog + ": bad port \"9 9" + portRule},
        {{"", h2, "-v"}, version, 0},  // an empty word leaves the home path unset
        {{"", h1, h2, "-v"}, "", 2, prog + ": two home directories given (" + h1 + " and " + h2 + ")" + seeHelp},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        const Outcome r = runExe(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(exists("first"));
    EXPECT_FALSE(exists("second"));
}

// A real service on a random port with the built-in World, whose roots are
// all on loopback. Started in the background, stopped by its pid.
TEST_F(LauncherCliTest, ServiceModeCreatesTheHomeServesAndStopsCleanlyOnSigterm) {
    const std::string home = dir_ + "/var/lib/kv";
    const std::string errPath = dir_ + "/service.err";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) ::_exit(126);
        ::dup2(fd, 2);
        ::execl(KV_EXE_PATH, KV_EXE_PATH, "-U", "-p0", home.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Serving once the port file is there (written after binding) and the
    // engine has stored its identity.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!exists("var/lib/kv/kelvorin-one.port") || !exists("var/lib/kv/identity.public")) &&
           std::chrono::steady_clock::now() < deadline)
        ::usleep(20000);
    const bool started = exists("var/lib/kv/kelvorin-one.port") && exists("var/lib/kv/identity.public");
    EXPECT_TRUE(exists("var/lib/kv/kelvorin-one.pid"));
    ::kill(pid, SIGTERM);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    std::string err;
    {
        std::FILE* f = std::fopen(errPath.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) err.append(buf, n);
        std::fclose(f);
    }
    EXPECT_EQ(err, "");
    EXPECT_TRUE(std::filesystem::is_directory(home));
    EXPECT_FALSE(exists("var/lib/kv/kelvorin-one.pid"));
}

TEST_F(LauncherCliTest, DaemonParentEndsWithTheChildsFailureWhenItCannotServe) {
    const std::string home = dir_ + "/home";
    // A directory where the token file belongs makes the service fail at
    // once with a known message, so the child ends on its own.
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home + "/authtoken.secret").c_str(), 0755), 0);
    const Outcome r = runExe({"-d", "-U", "-p0", home});
    // The parent waited for the child and reports its failure.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the forked child reaches the service, on the inherited stderr:
    // the fixed line, then the path that is in the way.
    EXPECT_EQ(r.err, std::string(KV_EXE_PATH) + ": fatal error: authtoken.secret could not be written\n" +
                         KV_EXE_PATH + ": " + home + "/authtoken.secret is a directory, not a file\n");
    EXPECT_FALSE(exists("home/kelvorin-one.pid"));
}

std::string readLink(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

std::string readText(const std::string& path) {
    std::string text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// "-d" leaves the caller entirely once serving: runProgram returns only
// when every holder of its pipes has closed them, so a daemon that kept
// the caller's streams would hold it until it is killed. The daemon runs
// in a session of its own, in "/", its streams on /dev/null and the log
// file the parent names; and it is called by the program's name, not by
// the "exe" its start through /proc/self/exe would leave.
TEST_F(LauncherCliTest, DaemonDetachesFromTheCallerOnceServing) {
    RunOptions options;
    options.cwd = dir_;
    const Outcome r = runExe({"-d", "-U", "-p0", "relative/home"}, options);
    const std::string home = dir_ + "/relative/home";
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pidText = readText(home + "/kelvorin-one.pid");
    ASSERT_FALSE(pidText.empty());
    const pid_t pid = pid_t(std::stol(pidText));
    const std::string proc = "/proc/" + pidText;
    EXPECT_EQ(r.out, std::string(KV_EXE_PATH) + ": serving in the background as pid " + pidText +
                         "; its log goes to " + home + "/kelvorin-one.log and to syslog\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(readLink(proc + "/cwd"), "/");
    EXPECT_EQ(readLink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(readLink(proc + "/fd/1"), home + "/kelvorin-one.log");
    EXPECT_EQ(readLink(proc + "/fd/2"), home + "/kelvorin-one.log");
    EXPECT_EQ(readText(proc + "/comm"), "kelvorin-one\n");
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
    EXPECT_NE(::kill(pid, 0), 0) << "the daemon did not stop";
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    EXPECT_FALSE(exists("relative/home/kelvorin-one.pid"));
}

TEST_F(LauncherCliTest, HomePathThatCannotBeCreated) {
    {
        std::FILE* f = std::fopen((dir_ + "/plainfile").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    const Outcome r = runExe({"-U", dir_ + "/plainfile/home"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("home path does not exist, and could not create"), std::string::npos) << r.err;
}

TEST_F(LauncherCliTest, NotRootWithoutSkipIsRefusedAfterCreatingTheHome) {
    RunOptions options;
    options.cwd = dir_;
    if (::getuid() == 0) {
        options.dropToNobody = true;
        ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
        if (::access(KV_EXE_PATH, X_OK) != 0) GTEST_SKIP() << "executable not reachable";
    }
    // A relative home with a "." component: "a", then "a/./b".
    const Outcome r = runExe({"a/./b"}, options);
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "could not start as an unprivileged user";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The fixed line first; the hint beside it names the way out.
    const std::string fixed = std::string(KV_EXE_PATH) + ": must be run as root (uid 0)\n";
    EXPECT_EQ(r.err.substr(0, fixed.size()), fixed);
    EXPECT_NE(r.err.find("add -U", fixed.size()), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b"));
    EXPECT_FALSE(exists("a/b/kelvorin-one.pid"));
}

// An ordinary user and a root service's home: the query tool says whose
// the file or home is and the ways in, beside the fixed line.
TEST_F(LauncherCliTest, HomeFilesOutOfReachSayWhoseTheyAre) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root, to make files another user cannot read";
    const std::string cli = std::string(KV_BIN_DIR) + "/kelvorin-cli";
    if (::access(cli.c_str(), X_OK) != 0) GTEST_SKIP() << "query tool not reachable";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string open = dir_ + "/open", closed = dir_ + "/closed";
    for (const std::string& home : {open, closed}) {
        ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
        std::FILE* f = std::fopen((home + "/kelvorin-one.port").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("9993", f);
        std::fclose(f);
        f = std::fopen((home + "/authtoken.secret").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("token", f);
        std::fclose(f);
        ASSERT_EQ(::chmod((home + "/authtoken.secret").c_str(), 0600), 0);
    }
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    struct Case {
        const char* label;
        std::string home;
        int status;
        std::string fixed, hint;
    } cases[] = {
        {"token readable by root only", open, 2,
         "missing authentication token and authtoken.secret not found (or readable) in " + open,
         open + "/authtoken.secret is not readable by this user (owner root, group root, mode 0600); run this as "
                "its owner, join its group (if the group may read it), or keep a copy readable only by you in "
                "~/.kelvorinOneAuthToken"},
        {"home closed to others", closed, 2, "missing port and kelvorin-one.port not found in " + closed,
         closed + " is not open to this user (owner root, group root, mode 0700); run this as its owner or give "
                  "the port with -p<port> (9993 by default)"},
    };
    RunOptions options;
    options.cwd = "/";
    options.dropToNobody = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome r = runProgram(cli, cli, {"-D" + c.home, "info"}, options);
        if (r.status == 126 || r.status == 127) GTEST_SKIP() << "could not start as an unprivileged user";
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, cli + ": " + c.fixed + "\n" + cli + ": " + c.hint + "\n");
    }
}

TEST_F(LauncherCliTest, ProgramNameOrSwitchChoosesTheTool) {
    const std::string bin = KV_BIN_DIR;
    const std::string idtool = bin + "/kelvorin-idtool", cli = bin + "/kelvorin-cli";
    ASSERT_EQ(::access(idtool.c_str(), X_OK), 0) << idtool;
    ASSERT_EQ(::access(cli.c_str(), X_OK), 0) << cli;
    RunOptions options;
    options.cwd = dir_;

    struct Case {
        const char* label;
        std::string file, argv0;
        std::vector<std::string> args;
        // The same tool reached through the switch, for comparison.
        std::vector<std::string> viaSwitch;
    };
    // "-p0 -h" would be a help request to the service; the query tool
    // refuses port 0, so the two are told apart by any of the tools.
    const std::vector<Case> cases = {
        {"identity tool by link", idtool, idtool, {"validate", "nofile"}, {"-i", "validate", "nofile"}},
        {"query tool by link", cli, cli, {"-h"}, {"-q", "-h"}},
        {"query tool takes -p", cli, cli, {"-p0", "-h"}, {"-q", "-p0", "-h"}},
        {"upper-case identity tool name", KV_EXE_PATH, "/opt/x/KELVORIN-IDTOOL", {"validate", "nofile"},
         {"-i", "validate", "nofile"}},
        {"query tool name inside a longer name", KV_EXE_PATH, "my-kelvorin-cli-2", {"-p0", "-h"},
         {"-q", "-p0", "-h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome byName = runProgram(c.file, c.argv0, c.args, options);
        const Outcome bySwitch = runExe(c.viaSwitch, options);
        EXPECT_EQ(withProgram(byName.out, c.argv0), withProgram(bySwitch.out, KV_EXE_PATH));
        EXPECT_EQ(withProgram(byName.err, c.argv0), withProgram(bySwitch.err, KV_EXE_PATH));
        EXPECT_EQ(byName.status, bySwitch.status);
        EXPECT_EQ(byName.out.find("[home directory]"), std::string::npos) << "reached the service";
        EXPECT_EQ(bySwitch.out.find("[home directory]"), std::string::npos) << "reached the service";
    }

    // Other spellings are the service, whose help names the program.
    for (const char* argv0 : {"Kelvorin-Cli", "kelvorin_idtool", "kelvorin-one"}) {
        SCOPED_TRACE(argv0);
        const Outcome r = runProgram(KV_EXE_PATH, argv0, {"-h"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, serviceHelp(argv0));
    }
}

}  // namespace
}  // namespace kv
