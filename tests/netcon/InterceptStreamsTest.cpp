// Programs with the intercept library preloaded on both ends of a real pair
// of user-space ports wired back to back: servers in the shapes real ones
// take (threads, a process per connection, pre-forked workers sharing one
// listener, handlers that hand the socket to an exec'd child) and clients
// that read from many threads or hand their socket to a child. Every
// stream must arrive whole, with the digest of what was sent.
//
// The full sizes run with KV_LONG_TESTS=1 (tests named ...Long...); the
// default run uses smaller streams over the same paths.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netcon/InterceptHarness.hpp"
#include "netcon/RpcClientBudget.hpp"
#include "netcon/client/kvnc_client.h"
#include "tests/netcon/PortPair.hpp"
#include "tests/netcon/RpcTestClient.hpp"

namespace {

using kvtest::ChildResult;
using kvtest::PreloadedChild;

constexpr int CLIENT_DEADLINE_S = 120;
constexpr int LISTEN_WAIT_MS = 15000;

bool longRun() {
    const char* v = std::getenv("KV_LONG_TESTS");
    return v && std::string(v) == "1";
}

std::string program(const char* name) { return std::string(KV_SOURCE_DIR) + "/tests/netcon/programs/" + name; }

class InterceptStreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        python_ = kvtest::findProgram("python3");
        if (python_.empty()) GTEST_SKIP() << "python3 is not installed (scripts/bootstrap.sh installs it)";
        char tmpl[] = "/tmp/kv-intercept-streams-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        servers_.clear();
        for (const std::string& f : files_) unlink(f.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

    // A program on port A's network (the clients) or port B's (the servers).
    std::unique_ptr<PreloadedChild> onA(const std::vector<std::string>& argv) {
        return std::make_unique<PreloadedChild>(pair_.nwidA(), argv,
                                                std::vector<std::string>{"KELVORIN_INTERCEPT_RANGES=" + pair_.ipA() + "/24"});
    }
    std::unique_ptr<PreloadedChild> onB(const std::vector<std::string>& argv) {
        return std::make_unique<PreloadedChild>(pair_.nwidB(), argv,
                                                std::vector<std::string>{"KELVORIN_INTERCEPT_RANGES=" + pair_.ipB() + "/24"});
    }

    // Starts a server on B and waits until a connection from A is taken.
    bool serve(const std::vector<std::string>& argv, uint16_t port) {
        servers_.push_back(onB(argv));
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, pair_.ipB().c_str(), &to.sin_addr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LISTEN_WAIT_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            // An empty connection: the servers take it as a client gone.
            const int fd = kvnc_connect(pair_.nwidA(), &to, 1000);
            if (fd >= 0) {
                kvnc_close(fd);
                return true;
            }
            if (!servers_.back()->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the server never listened on " << pair_.ipB() << ":" << port << ": "
                      << servers_.back()->wait(0).output;
        return false;
    }

    void serveStreams(const char* mode, uint16_t port, const std::string& blob = "") {
        std::vector<std::string> argv = {python_, program("stream_server.py"), mode, pair_.ipB(), std::to_string(port)};
        if (!blob.empty()) argv.push_back(blob);
        ASSERT_TRUE(serve(argv, port));
    }

    // Runs the client on A; it says how many streams arrived whole.
    void expectWholeStreams(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {python_, program("stream_client.py")};
        argv.insert(argv.end(), args.begin(), args.end());
        const ChildResult r = onA(argv)->wait(CLIENT_DEADLINE_S);
        EXPECT_TRUE(r.exitedWith(0)) << r.output << (servers_.empty() ? "" : servers_.back()->wait(0).output);
        std::printf("%s", r.output.c_str());
    }

    std::string randomFile(const std::string& name, size_t n) {
        files_.push_back(dir_ + "/" + name);
        std::mt19937_64 gen(0x737472656d73ULL + n);
        std::string data(n, '\0');
        for (size_t i = 0; i < n; i += 8) {
            const uint64_t v = gen();
            for (size_t j = 0; j < 8 && i + j < n; ++j) data[i + j] = static_cast<char>(v >> (8 * j));
        }
        std::ofstream(files_.back(), std::ios::binary) << data;
        return files_.back();
    }

    struct Load {
        int threads, requests;
        size_t size;
    };
    Load load() const { return longRun() ? Load{16, 5, 8 << 20} : Load{16, 2, 1 << 20}; }

    void threadedReadersGetWholeStreams();
    void execedReadersGetWholeStreams();

    kv::test::PortPair pair_;
    std::string python_, dir_;
    std::vector<std::string> files_;
    std::vector<std::unique_ptr<PreloadedChild>> servers_;
};

void InterceptStreamsTest::threadedReadersGetWholeStreams() {
    const Load l = load();
    {
        SCOPED_TRACE("raw stream server, a thread per connection");
        serveStreams("threads", 7101);
        expectWholeStreams({"raw", pair_.ipB(), "7101", std::to_string(l.threads), std::to_string(l.requests),
                            std::to_string(l.size)});
    }
    {
        SCOPED_TRACE("python3 -m http.server");
        const std::string blob = randomFile("blob", l.size);
        ASSERT_TRUE(serve({python_, "-m", "http.server", "7102", "--bind", pair_.ipB(), "--directory", dir_}, 7102));
        expectWholeStreams({"http", "http://" + pair_.ipB() + ":7102/blob", std::to_string(l.threads),
                            std::to_string(l.requests), blob});
    }
}

void InterceptStreamsTest::execedReadersGetWholeStreams() {
    const Load l = load();
    serveStreams("threads", 7103);
    expectWholeStreams({"exec", pair_.ipB(), "7103", longRun() ? "10" : "3", std::to_string(l.size)});
}

TEST_F(InterceptStreamsTest, ThreadedReadersGetEveryByte) { threadedReadersGetWholeStreams(); }

TEST_F(InterceptStreamsTest, SocketHandedToExecedChildGetsEveryByte) { execedReadersGetWholeStreams(); }

// Fork per connection, pre-forked workers sharing one listener (their
// accepted connections share its RPC connection and pick the same
// descriptor numbers), and handlers that hand the socket to an exec'd
// child that writes into it.
TEST_F(InterceptStreamsTest, ServersThatForkOrExecServeWholeStreams) {
    const Load l = load();
    const std::string blob = randomFile("served", l.size);
    struct Row {
        const char* mode;
        uint16_t port;
    };
    for (const Row& row : {Row{"fork", 7111}, Row{"prefork", 7112}, Row{"exec", 7113}}) {
        SCOPED_TRACE(row.mode);
        serveStreams(row.mode, row.port, blob);
        if (std::string(row.mode) == "exec") {
            expectWholeStreams({"file", pair_.ipB(), std::to_string(row.port), std::to_string(l.threads),
                                std::to_string(l.requests), blob});
        } else {
            expectWholeStreams({"raw", pair_.ipB(), std::to_string(row.port), std::to_string(l.threads),
                                std::to_string(l.requests), std::to_string(l.size)});
        }
    }
}

// One event loop, many non-blocking connects at once, one of them to an
// address where nothing answers: the loop goes on with the others.
TEST_F(InterceptStreamsTest, EventLoopWithAHundredConcurrentConnectsGetsWholeStreams) {
    serveStreams("threads", 7121);
    const std::string nobody = pair_.ipB().substr(0, pair_.ipB().rfind('.')) + ".77";
    const ChildResult r = onA({python_, program("asyncio_client.py"), pair_.ipB(), "7121", "100",
                               std::to_string(longRun() ? 1 << 20 : 1 << 16), nobody})
                              ->wait(CLIENT_DEADLINE_S);
    EXPECT_TRUE(r.exitedWith(0)) << r.output << servers_.back()->wait(0).output;
    std::printf("%s", r.output.c_str());
}

// sshd forks (and re-executes itself) per connection; parallel scp runs
// put many of its children on one listener at once.
TEST_F(InterceptStreamsTest, SshdServesParallelScpWhole) {
    const std::string sshd = kvtest::findProgram("sshd"), scp = kvtest::findProgram("scp"),
                      keygen = kvtest::findProgram("ssh-keygen");
    if (sshd.empty() || scp.empty() || keygen.empty()) GTEST_SKIP() << "openssh is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "sshd needs root for its privilege separation";
    const int copies = longRun() ? 20 : 6;
    const size_t size = longRun() ? 8 << 20 : 1 << 20;
    const std::string hostKey = dir_ + "/host", userKey = dir_ + "/user";
    for (const std::string& f : {hostKey, hostKey + ".pub", userKey, userKey + ".pub"}) files_.push_back(f);
    for (const std::string& key : {hostKey, userKey}) {
        PreloadedChild gen(0, {keygen, "-q", "-t", "ed25519", "-N", "", "-f", key});
        ASSERT_TRUE(gen.wait(30).exitedWith(0));
    }
    files_.push_back(dir_ + "/sshd_config");
    std::ofstream(files_.back()) << "Port 2222\nListenAddress " << pair_.ipB() << "\nHostKey " << hostKey
                                 << "\nAuthorizedKeysFile " << userKey << ".pub"
                                 << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                    "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n"
                                    "MaxStartups 100\nSubsystem sftp internal-sftp\n";
    mkdir("/run/sshd", 0755);
    ASSERT_TRUE(serve({sshd, "-D", "-e", "-f", files_.back()}, 2222));
    const std::string sent = randomFile("scp.in", size);
    std::vector<std::unique_ptr<PreloadedChild>> runs;
    std::vector<std::string> copied;
    for (int i = 0; i < copies; ++i) {
        copied.push_back(dir_ + "/scp.out" + std::to_string(i));
        files_.push_back(copied.back());
        runs.push_back(onA({scp, "-q", "-i", userKey, "-o", "StrictHostKeyChecking=no", "-o",
                            "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-P",
                            "2222", sent, "root@" + pair_.ipB() + ":" + copied.back()}));
    }
    std::ifstream in(sent, std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int whole = 0;
    for (int i = 0; i < copies; ++i) {
        const ChildResult r = runs[i]->wait(CLIENT_DEADLINE_S);
        std::ifstream got(copied[i], std::ios::binary);
        const std::string back((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(r.exitedWith(0)) << "scp " << i << ": " << r.output;
        if (back == want) ++whole;
    }
    EXPECT_EQ(whole, copies) << servers_.back()->wait(0).output;
    std::printf("%d of %d parallel scp copies of %zu bytes whole\n", whole, copies, size);
}

// A program whose user holds all the service's descriptors one user may is
// told EMFILE, as a kernel at its descriptor limit says, not that the
// network went away.
TEST_F(InterceptStreamsTest, ProgramWhoseUserIsAtTheDescriptorBoundSeesEmfile) {
    constexpr unsigned SHARE = 8;
    kv::RpcClientBudget::setLimit(SHARE);
    struct Restore {
        ~Restore() { kv::RpcClientBudget::setLimit(0); }
    } restore;
    kv::test::RpcTestClient hog(pair_.a().name());
    std::vector<int> held;
    for (unsigned i = 1; i < SHARE; ++i) {
        held.push_back(hog.newSocket());
        ASSERT_GE(held.back(), 0);
    }
    ASSERT_EQ(kv::RpcClientBudget::held(geteuid()), SHARE);
    const char* script =
        "import errno, socket, sys\n"
        "try:\n"
        "    socket.create_connection((sys.argv[1], 7131), timeout=10)\n"
        "except OSError as e:\n"
        "    print(errno.errorcode.get(e.errno, e.errno))\n"
        "    sys.exit(0 if e.errno == errno.EMFILE else 1)\n"
        "sys.exit(2)\n";
    const ChildResult r = onA({python_, "-c", script, pair_.ipB()})->wait(CLIENT_DEADLINE_S);
    EXPECT_TRUE(r.exitedWith(0)) << r.output;
    for (int fd : held) close(fd);
}

TEST_F(InterceptStreamsTest, LongThreadedReadersGetEveryByte) {
    if (!longRun()) GTEST_SKIP() << "set KV_LONG_TESTS=1";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        threadedReadersGetWholeStreams();
        servers_.clear();
    }
}

}  // namespace
