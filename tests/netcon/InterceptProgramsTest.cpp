// Unmodified programs with the intercept library preloaded, on both ends of
// a connection carried by the relay port: curl against Python's HTTP
// server, nc in both directions, iperf3. A program that is not installed
// skips its test (scripts/bootstrap.sh installs them).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "netcon/InterceptHarness.hpp"
#include "netcon/InterceptRelayPort.hpp"

namespace {

using kvtest::INTERCEPT_OWN_ADDRESS;
using kvtest::INTERCEPT_PEER_ADDRESS;
using kvtest::PreloadedChild;

// Longer than curl's own --max-time of 50 seconds, so curl gets to report a stall itself before it
// is killed.
constexpr int PROGRAM_DEADLINE_S = 60;
constexpr int LISTEN_WAIT_MS = 15000;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a temporary directory, a random network id and a relay port serving that id.
// Programs listen on the node's own address, and the other end connects to the peer address at the
// loopback port that virtualPortOf returns.
class InterceptProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kv-intercept-programs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so each file a test or its programs create there
        // must have been named through file().
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }

    std::string need(const char* name) {
        const std::string path = kvtest::findProgram(name);
        // A missing program is recorded as a failure, and the empty path tells the test to return
        // early.
        if (path.empty()) ADD_FAILURE() << name << " is not installed (scripts/bootstrap.sh installs it)";
        return path;
    }

    std::string file(const std::string& name) {
        // Only notes the name for TearDown; nothing is created, and unlinking a name that was
        // never written does no harm.
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }

    // A file of n pseudo-random bytes (fixed seed, printed on failure).
    std::string randomFile(const std::string& name, size_t n) {
        const std::string path = file(name);
        // The seed depends on the size alone, so two files of equal size have equal contents.
        std::mt19937_64 gen(0x6b76696e74657263ULL + n);
        std::string data(n, '\0');
        for (size_t i = 0; i < n; i += 8) {
            const uint64_t v = gen();
            // Each generator value gives eight bytes, lowest first, and the bound on i + j cuts
            // the last one short: with n = 10 the second value supplies two bytes.
            for (size_t j = 0; j < 8 && i + j < n; ++j) data[i + j] = static_cast<char>(v >> (8 * j));
        }
        // The temporary stream is closed at the end of this statement, so the data is in the file
        // before a program opens it.
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    // Where a program that listens on the network's virtual port is
    // reached: the relay carries 10.99.0.2:P to loopback port P.
    std::string virtualPortOf(uint16_t listened) {
        // Blocks until the program has got as far as listening, so a client started afterwards
        // does not come too early. On a timeout the port is 0, the expectation fails and the
        // caller goes on with "0".
        const uint16_t real = port_.realPort(listened, LISTEN_WAIT_MS);
        EXPECT_NE(real, 0) << "nothing listened on port " << listened;
        return std::to_string(real);
    }

    void expectSameFile(const std::string& a, const std::string& b) {
        const std::string x = readAll(a), y = readAll(b);
        // The sizes are compared first for a readable message; the contents go through EXPECT_TRUE
        // so that a mismatch does not print megabytes of binary data.
        EXPECT_EQ(x.size(), y.size());
        EXPECT_TRUE(x == y) << a << " and " << b << " differ";
    }

    // Must stay declared before port_, whose initializer reads it: members are initialized in
    // declaration order.
    uint64_t networkId_ = kvtest::randomNetworkId();
    kvtest::InterceptRelayPort port_{networkId_};
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(InterceptProgramsTest, CurlFetchesLargeFileFromPythonHttpServer) {
    const std::string python = need("python3"), curl = need("curl");
    if (python.empty() || curl.empty()) return;
    const std::string blob = randomFile("blob", 32 << 20);
    // The server does not end by itself; its destructor kills it when the test returns, after both
    // clients are done. It serves dir_, where the 32 MiB blob was written.
    PreloadedChild server(networkId_, {python, "-m", "http.server", "8000", "--bind", INTERCEPT_OWN_ADDRESS,
                                       "--directory", dir_});
    const std::string at = virtualPortOf(8000);
    const std::string fetched = file("fetched");
    PreloadedChild client(networkId_, {curl, "-sS", "--max-time", "50", "-o", fetched,
                                       std::string("http://") + INTERCEPT_PEER_ADDRESS + ":" + at + "/blob"});
    const kvtest::ChildResult r = client.wait(PROGRAM_DEADLINE_S);
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
    expectSameFile(blob, fetched);
    // A missing file is the server's 404, carried back whole.
    PreloadedChild missing(networkId_, {curl, "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                        std::string("http://") + INTERCEPT_PEER_ADDRESS + ":" + at + "/none"});
    const kvtest::ChildResult m = missing.wait(PROGRAM_DEADLINE_S);
    // Standard error shares the pipe with standard output, so this exact match also demands that
    // curl printed no message.
    EXPECT_EQ(m.output, "404");
}

TEST_F(InterceptProgramsTest, NetcatCarriesStreamsBothWays) {
    const std::string nc = need("nc");
    if (nc.empty()) return;
    struct Direction {
        const char* label;
        bool listenerSends;
        uint16_t port;
    };
    // For 7001 the connector reads sent7001 as its standard input and the listener writes got7001;
    // for 7002 the roles are swapped. Separate ports and file names keep the two rounds apart.
    for (const Direction& d : {Direction{"to the listener", false, 7001}, Direction{"from the listener", true, 7002}}) {
        SCOPED_TRACE(d.label);
        const std::string sent = randomFile(std::string("sent") + std::to_string(d.port), 4 << 20);
        const std::string got = file(std::string("got") + std::to_string(d.port));
        const std::string port = std::to_string(d.port);
        // The sending side gets -N, which shuts the connection down at the end of its input.
        // Without it the receiver would not see an end and both could sit until the deadline. The
        // receiving connector gets -d so that it does not read standard input.
        PreloadedChild listener(networkId_,
                                d.listenerSends ? std::vector<std::string>{nc, "-N", "-l", INTERCEPT_OWN_ADDRESS, port}
                                                : std::vector<std::string>{nc, "-l", INTERCEPT_OWN_ADDRESS, port},
                                {}, d.listenerSends ? sent : "", d.listenerSends ? "" : got);
        const std::string at = virtualPortOf(d.port);
        PreloadedChild connector(networkId_,
                                 d.listenerSends ? std::vector<std::string>{nc, "-d", INTERCEPT_PEER_ADDRESS, at}
                                                 : std::vector<std::string>{nc, "-N", INTERCEPT_PEER_ADDRESS, at},
                                 {}, d.listenerSends ? "" : sent, d.listenerSends ? got : "");
        const kvtest::ChildResult c = connector.wait(PROGRAM_DEADLINE_S);
        const kvtest::ChildResult l = listener.wait(PROGRAM_DEADLINE_S);
        // Both ends must finish by themselves: one killed at the deadline ended by a signal and
        // fails exitedWith(0).
        EXPECT_TRUE(c.exitedWith(0)) << c.output;
        EXPECT_TRUE(l.exitedWith(0)) << l.output;
        expectSameFile(sent, got);
    }
}

TEST_F(InterceptProgramsTest, Iperf3RunsSingleAndParallelStreams) {
    const std::string iperf = need("iperf3");
    if (iperf.empty()) return;
    struct Run {
        const char* streams;
        uint16_t port;
    };
    for (const Run& run : {Run{"1", 5201}, Run{"4", 5202}}) {
        const char* streams = run.streams;
        SCOPED_TRACE(std::string(streams) + " streams");
        // With -1 the server handles one client and exits, so its status can be checked below.
        // iperf3 opens a control connection besides one for each stream, so -P 4 puts five
        // connections through one listener.
        PreloadedChild server(networkId_,
                              {iperf, "-s", "-1", "-B", INTERCEPT_OWN_ADDRESS, "-p", std::to_string(run.port)});
        const std::string at = virtualPortOf(run.port);
        PreloadedChild client(networkId_, {iperf, "-c", INTERCEPT_PEER_ADDRESS, "-p", at, "-t", "2", "-P", streams});
        const kvtest::ChildResult c = client.wait(PROGRAM_DEADLINE_S);
        const kvtest::ChildResult s = server.wait(PROGRAM_DEADLINE_S);
        EXPECT_TRUE(c.exitedWith(0)) << c.output;
        // The word comes from the closing summary, which shows that the test ran to its end and
        // results were exchanged.
        EXPECT_NE(c.output.find("receiver"), std::string::npos) << c.output;
        EXPECT_TRUE(s.exitedWith(0)) << s.output;
    }
}

TEST_F(InterceptProgramsTest, SshRunsCommandAndScpCopiesFile) {
    const std::string sshd = need("sshd"), ssh = need("ssh"), scp = need("scp"), keygen = need("ssh-keygen");
    if (sshd.empty() || ssh.empty() || scp.empty() || keygen.empty()) return;
    if (geteuid() != 0) GTEST_SKIP() << "sshd needs root for its privilege separation";
    const std::string hostKey = file("host"), userKey = file("user");
    // ssh-keygen writes the public key beside the private one; naming it here lets TearDown remove
    // it.
    file("host.pub");
    const std::string userPub = file("user.pub");
    for (const std::string& key : {hostKey, userKey}) {
        // Key generation makes no network connection, so it runs under id 0 rather than the id the
        // relay port serves. The empty -N passphrase keeps it from prompting.
        PreloadedChild gen(0, {keygen, "-q", "-t", "ed25519", "-N", "", "-f", key});
        ASSERT_TRUE(gen.wait(PROGRAM_DEADLINE_S).exitedWith(0));
    }
    const std::string config = file("sshd_config");
    // The user's public key file serves directly as the authorized keys list. StrictModes is off
    // because sshd would otherwise check the ownership and modes along that path under /tmp. The
    // stream closes at the end of the statement, before sshd reads the file.
    std::ofstream(config) << "Port 2222\nListenAddress " << INTERCEPT_OWN_ADDRESS << "\nHostKey " << hostKey
                          << "\nAuthorizedKeysFile " << userPub
                          << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                             "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n"
                             "Subsystem sftp internal-sftp\n";
    // sshd's privilege separation directory. If it exists already, mkdir fails and that is
    // ignored; it is not in files_, so it stays after the test.
    mkdir("/run/sshd", 0755);
    // sshd re-executes itself for each connection: the socket's record
    // crosses that exec.
    PreloadedChild server(networkId_, {sshd, "-D", "-e", "-f", config});
    const std::string at = virtualPortOf(2222);
    // Shared by ssh and scp. BatchMode makes them fail rather than prompt, and LogLevel=ERROR
    // keeps the notice about a newly added host key out of the output, which is compared exactly
    // below.
    const std::vector<std::string> options = {"-i", userKey, "-o", "StrictHostKeyChecking=no", "-o",
                                              "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                              "LogLevel=ERROR"};
    std::vector<std::string> command = {ssh};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"-p", at, std::string("root@") + INTERCEPT_PEER_ADDRESS, "echo", "ran-remotely"});
    PreloadedChild remote(networkId_, command);
    const kvtest::ChildResult r = remote.wait(PROGRAM_DEADLINE_S);
    if (!r.exitedWith(0)) {
        // A deadline of 0 kills sshd at the first pass that reads nothing and returns the log that
        // -e sent to standard error.
        ADD_FAILURE() << "ssh: " << r.output << "sshd: " << server.wait(0).output;
        return;
    }
    EXPECT_EQ(r.output, "ran-remotely\n");
    const std::string sent = randomFile("scp.in", 1 << 20), copied = file("scp.out");
    std::vector<std::string> copy = {scp};
    copy.insert(copy.end(), options.begin(), options.end());
    // scp takes the port as -P where ssh takes -p. The remote path is in the same temporary
    // directory, since both ends run on this machine.
    copy.insert(copy.end(), {"-P", at, sent, std::string("root@") + INTERCEPT_PEER_ADDRESS + ":" + copied});
    PreloadedChild scpRun(networkId_, copy);
    const kvtest::ChildResult c = scpRun.wait(PROGRAM_DEADLINE_S);
    EXPECT_TRUE(c.exitedWith(0)) << c.output;
    expectSameFile(sent, copied);
}

}  // namespace
