/*
 * Runs the built command-line tool as a child process and checks its exit status, its two output
 * streams and the HTTP requests it sent. A test typically starts a FakeControlServer, writes that
 * server's port and a token into a temporary home with configure(), starts the tool with run() and
 * compares what came back. The server has to exist before configure(), because the system picks
 * its port, and the home files have to be written before run(). The server answers on a thread of
 * its own and records requests under a lock, so a test can read them once the tool has ended. Many
 * tests walk a table of rows, with SCOPED_TRACE naming the row that failed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <json-parser/json.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Utils.hpp"

// Read by run() to hand the test's own environment on to the tool, with HOME replaced.
extern char** environ;

namespace kv {
namespace {

// The one token serve() accepts. configure() writes it by default, so a test that wants a refusal
// has to pass another.
const char* const TOKEN = "0123456789abcdefghijklmn";

// One request as serve() read it. The body holds as many bytes as Content-Length announced and is
// empty without that header.
struct Request {
    std::string method;
    std::string path;
    std::string head;  // the whole head as received
    std::string body;
};

// What a route answers: serve() puts the number in the status line and derives Content-Length from
// the body.
struct Response {
    unsigned status;
    std::string body;
};

// A stand-in for the service's control port on 127.0.0.1: answers each
// connection's one request through `route`, 401 without the right token.
class FakeControlServer {
public:
    // Binds with port 0, so the system picks a free port, which is then read back for port(). If
    // bind or listen fails, port_ stays 0 and no thread is started.
    explicit FakeControlServer(std::function<Response(const Request&)> route) : route_(std::move(route)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // Listening begins before the constructor returns, so a tool started right after it can
        // connect even if the thread has not reached its first poll; the connection waits in the
        // backlog.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0) return;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the port is known and the members that serve() uses are built,
        // including those declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, the join waits for it, and then the listener is
    // closed, so serve() does not poll a closed descriptor. The thread is not joinable if the
    // constructor gave up early.
    ~FakeControlServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    unsigned port() const { return port_; }
    // Returns a copy made under the lock, so the caller can walk through it while the thread is
    // still running.
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> l(lock_);
        return requests_;
    }

private:
    // Handles one connection at a time, and route_ runs on this thread. What a route captures by
    // reference must therefore outlive the server, which is why tests declare the body or row
    // before it.
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The wait is cut to 50 ms so that stop_ is looked at again even when nobody connects;
            // a timeout and an interrupted poll both just go round.
            if (::poll(&p, 1, 50) != 1) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            // A client that connects and then stays silent makes recv fail after 5 s. Without the
            // limit the thread would hang there, and the destructor's join with it.
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            Request r;
            // A request that breaks off is neither recorded nor answered; its connection is just
            // closed.
            if (readRequest(fd, r)) {
                {
                    std::lock_guard<std::mutex> l(lock_);
                    // Recorded before the answer is sent, so a tool that has had its answer has
                    // its request in the list by the time run() returns. Requests with a wrong
                    // token are recorded too.
                    requests_.push_back(r);
                }
                Response answer{401, ""};
                // The line breaks on both sides make this a match of the whole header value: a
                // token with a space added at its end does not match and gets the 401 with an
                // empty body.
                if (r.head.find(std::string("\r\nX-KV1-Auth: ") + TOKEN + "\r\n") != std::string::npos) {
                    answer = route_(r);
                }
                // For status 200 and body "{}" this gives "HTTP/1.1 200 X", a Content-Length of 2,
                // "Connection: close", an empty line and the body.
                const std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                                        std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                                        answer.body;
                ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }
    // Reads the head up to its empty line, then as much body as the head announces. Returns false
    // when the peer closes, recv fails or the receive timeout passes before that.
    static bool readRequest(int fd, Request& r) {
        std::string in;
        char buffer[4096];
        size_t end;
        // Searches the whole buffer again after each recv, since the four closing bytes may be
        // split between two of them. When the loop ends, `end` is where they start.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) return false;
            in.append(buffer, static_cast<size_t>(n));
        }
        // The closing bytes stay in the head, so that the last header is also followed by a line
        // break, as the token search in serve() needs.
        r.head = in.substr(0, end + 4);
        size_t bodyLength = 0;
        const size_t cl = r.head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so the number is read from just after it and
        // ends at the line break. Without the header the length stays 0 and no body is waited for.
        if (cl != std::string::npos) bodyLength = std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
        // Part of the body, or all of it, may have arrived along with the head; just the rest is
        // read here.
        while (in.size() < end + 4 + bodyLength) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) return false;
            in.append(buffer, static_cast<size_t>(n));
        }
        r.body = in.substr(end + 4, bodyLength);
        // The request line begins with method and path, parted by a space: "GET /status HTTP/1.1"
        // gives "GET" and "/status".
        std::istringstream line(r.head);
        line >> r.method >> r.path;
        return true;
    }

    std::function<Response(const Request&)> route_;
    int listener_ = -1;
    unsigned port_ = 0;
    // Atomic because the destructor sets it on the test's thread while serve() reads it on its
    // own.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;  // guards requests_
    std::vector<Request> requests_;
};

// The result of one run. The status is the exit status, or -1 when the tool could not be started,
// was ended by a signal or ran out of time.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// A file that is missing or empty reads as an empty string.
std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the file with exactly this content and adds no line break, which matters for the token
// tests. The stream closes on return, so a tool started afterwards sees the whole file.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

// Each test gets a service home and a user home of its own.
class QueryToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kvquery-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        root_ = tmpl;
        home_ = root_ + "/home";
        userHome_ = root_ + "/user";
        ::mkdir(home_.c_str(), 0700);
        ::mkdir(userHome_.c_str(), 0700);
    }
    void TearDown() override {
        // rmdir removes just empty directories, so a test that creates a further file has to add
        // it to this list or its directories stay behind. Names a test did not create fail to
        // unlink, and that is ignored.
        for (const char* f : {"/home/kelvorin-one.port", "/home/authtoken.secret", "/user/.kelvorinOneAuthToken",
                              "/out", "/err"}) {
            ::unlink((root_ + f).c_str());
        }
        ::rmdir(home_.c_str());
        ::rmdir(userHome_.c_str());
        ::rmdir(root_.c_str());
    }

    // Can be called again within a test: both files are rewritten, which is how the tables point
    // the tool at a new server or another token.
    void configure(unsigned port, const std::string& token = TOKEN) {
        writeFile(home_ + "/kelvorin-one.port", std::to_string(port));
        writeFile(home_ + "/authtoken.secret", token);
    }

    // Runs the query tool under its program name (or through the service
    // program's -q) with HOME set to the user home and, unless the test
    // passes its own -D, the test's service home; killed after 30 s.
    ToolRun run(std::vector<std::string> args, bool throughServiceSwitch = false) {
        const std::string exe = throughServiceSwitch ? std::string(KV_EXE_PATH)
                                                     : std::string(KV_BIN_DIR) + "/kelvorin-cli";
        std::vector<std::string> argvText{exe};
        if (throughServiceSwitch) argvText.push_back("-q");
        // Never the machine's own service home.
        if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.compare(0, 2, "-D") == 0; })) {
            argvText.push_back("-D" + home_);
        }
        argvText.insert(argvText.end(), args.begin(), args.end());
        // Takes pointers into the strings of argvText, so it is filled after the last word was
        // added; a later push_back could move the strings and leave the pointers dangling. The
        // null at the end is what posix_spawn expects.
        std::vector<char*> argv;
        for (std::string& a : argvText) argv.push_back(&a[0]);
        argv.push_back(nullptr);

        // The test's HOME goes in first and the inherited one is left out below, so the tool sees
        // a single value and does not find a token in the real user's home.
        std::vector<std::string> envText{"HOME=" + userHome_};
        for (char** e = environ; *e; ++e) {
            // Five characters include the equals sign, so a variable whose name merely begins with
            // HOME is kept.
            if (std::strncmp(*e, "HOME=", 5) != 0) envText.push_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(&e[0]);
        envp.push_back(nullptr);

        const std::string outPath = root_ + "/out";
        const std::string errPath = root_ + "/err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The output goes to files instead of pipes, so the tool cannot block on a full pipe while
        // this function just waits for its end. Truncating clears what an earlier run in the same
        // test wrote.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid;
        // posix_spawn returns the error number itself, 0 on success, and takes the path as given,
        // without a search through PATH.
        const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ToolRun r{-1, "", ""};
        if (spawned != 0) {
            // A fatal gtest assertion needs a function that returns void, so the failure is
            // recorded here and the status of -1 is returned.
            ADD_FAILURE() << "cannot start " << exe;
            return r;
        }
        int wstatus = 0;
        // The steady clock keeps the limit at 30 s even if the system time is set during the run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // With WNOHANG, waitpid gives 0 while the tool is still running; once it has ended, the
        // call collects it and fills wstatus.
        while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
            // After the kill a blocking waitpid collects the child, so no zombie process remains.
            // The output read so far is not returned.
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &wstatus, 0);
                ADD_FAILURE() << "query tool did not finish";
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A tool that crashed gives -1, which differs from any real exit status, as those run from
        // 0 to 255.
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        r.out = readAll(outPath);
        r.err = readAll(errPath);
        return r;
    }

    std::string root_;
    // Handed to the tool with -D; the user home below reaches it through HOME instead.
    std::string home_;
    std::string userHome_;
};

std::string usageLine() { return "Usage: "; }
// The version line must be the very start of the text, while the usage line and the line for leave
// may stand anywhere after it. UsageTextNamesTheProgramAndEverySwitch checks the full wording.
bool isUsage(const std::string& text) {
    return text.find("Kelvorin One version 1.1.0\n") == 0 && text.find(usageLine()) != std::string::npos &&
           text.find("  leave <network>    - Leave a network\n") != std::string::npos;
}

// Shaped with tabs and line breaks on purpose: the raw JSON row expects it back byte for byte, so
// a tool that parsed and rewrote it would fail.
const char* const STATUS_JSON =
    "{\n\t\"address\": \"8056c2e21c\",\n\t\"online\": true,\n\t\"version\": \"1.1.0\",\n\t\"clock\": 1\n}\n";

// The first number printed is the HTTP status, so a broken body still gives "200 info invalid JSON
// response", with exit status 1. A missing "online" counts as offline, but a missing version or an
// address that is no string makes the answer invalid.
TEST_F(QueryToolTest, InfoPrintsAddressStateAndVersion) {
    struct Row {
        const char* label;
        std::vector<std::string> args;
        std::string body;
        int status;
        std::string out;
    } rows[] = {
        {"online", {"info"}, STATUS_JSON, 0, "200 info 8056c2e21c ONLINE 1.1.0\n"},
        {"status is info", {"status"}, STATUS_JSON, 0, "200 info 8056c2e21c ONLINE 1.1.0\n"},
        {"online absent", {"info"}, "{\"address\": \"89e92ceee5\", \"version\": \"1.1.0\"}", 0,
         "200 info 89e92ceee5 OFFLINE 1.1.0\n"},
        {"online false", {"info"}, "{\"address\": \"89e92ceee5\", \"version\": \"1.1.0\", \"online\": false}", 0,
         "200 info 89e92ceee5 OFFLINE 1.1.0\n"},
        {"raw JSON", {"-j", "info"}, STATUS_JSON, 0, STATUS_JSON},
        {"not JSON", {"info"}, "{\"address\": ", 1, "200 info invalid JSON response\n"},
        {"not an object", {"status"}, "[1, 2]", 1, "200 status invalid JSON response\n"},
        {"version missing", {"info"}, "{\"address\": \"89e92ceee5\"}", 1, "200 info invalid JSON response\n"},
        {"address not a string", {"info"}, "{\"address\": 5, \"version\": \"1.1.0\"}", 1,
         "200 info invalid JSON response\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A new server for each row has a new port, so configure() has to follow it before the
        // tool runs.
        FakeControlServer server([&](const Request&) { return Response{200, row.body}; });
        configure(server.port());
        const ToolRun r = run(row.args);
        EXPECT_EQ(row.status, r.status);
        EXPECT_EQ(row.out, r.out);
        const std::vector<Request> seen = server.requests();
        // Fatal, because seen[0] is read below. It also shows that the tool does not ask again
        // after an answer it cannot use.
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ("GET", seen[0].method);
        EXPECT_EQ("/status", seen[0].path);
    }
}

TEST_F(QueryToolTest, ListPeersFormatsPathsVersionsAndSkipsPeersWithoutRole) {
    // The path times are given as moments on this clock and the tool prints their age, so nowMs -
    // 5000 should come out as a little over 5000.
    const long long nowMs = static_cast<long long>(now());
    const std::string body =
        "[\n"
        "{\"address\": \"aaaaaaaaaa\", \"versionMajor\": 1, \"versionMinor\": 1, \"versionRev\": 0,"
        " \"latency\": 12, \"role\": \"ROOT\", \"paths\": ["
        "{\"address\": \"10.0.0.1/9993\", \"lastSend\": " + std::to_string(nowMs - 5000) +
        ", \"lastReceive\": 0, \"active\": true, \"preferred\": true},"
        "{\"address\": \"10.0.0.2/9993\", \"lastSend\": 7, \"active\": false},"
        "{\"address\": \"10.0.0.3/9993\", \"lastSend\": -3, \"lastReceive\": " + std::to_string(nowMs - 1000) +
        ", \"fixed\": true, \"active\": true}]},\n"
        "{\"address\": \"bbbbbbbbbb\", \"versionMajor\": -1, \"role\": \"LEAF\", \"paths\": []},\n"
        "{\"address\": \"cccccccccc\", \"latency\": 3, \"paths\": []},\n"
        "7,\n"
        "{\"address\": \"dddddddddd\", \"versionMajor\": 2, \"versionMinor\": 0, \"versionRev\": 9,"
        " \"role\": \"RELAY\", \"paths\": [{\"lastSend\": 1, \"active\": true}]}\n"
        "]\n";
    FakeControlServer server([&](const Request&) { return Response{200, body}; });
    configure(server.port());
    const ToolRun r = run({"listpeers"});
    EXPECT_EQ(0, r.status);
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    // The header and three peers. The peer without a role and the bare number 7 get no line.
    ASSERT_EQ(4u, got.size()) << r.out;
    EXPECT_EQ("200 listpeers <kvaddr> <paths> <latency> <version> <role>", got[0]);
    // A versionMajor of -1 prints as "-", an empty path list as "-" and a missing latency as 0.
    // The peer on the next line has an active path without an address, which is left out too.
    EXPECT_EQ("200 listpeers bbbbbbbbbb - 0 - LEAF", got[2]);
    EXPECT_EQ("200 listpeers dddddddddd - 0 2.0.9 RELAY", got[3]);

    // The first peer's times are relative to the tool's clock: check their range.
    long long send1, recv1, send3, recv3;
    // 63 characters for %63s and one for the closing null.
    char tail[64] = {0};
    ASSERT_EQ(5, std::sscanf(got[1].c_str(),
                             "200 listpeers aaaaaaaaaa 10.0.0.1/9993;%lld;%lld;active,10.0.0.3/9993;%lld;%lld;%63s",
                             &send1, &recv1, &send3, &recv3, tail))
        << got[1];
    EXPECT_STREQ("fixed", tail);
    EXPECT_NE(std::string::npos, got[1].find(";fixed 12 1.1.0 ROOT")) << got[1];
    EXPECT_GE(send1, 5000);
    // The upper bound leaves a minute, more than the 30 s run() allows, so a slow machine passes
    // while a raw timestamp would fail.
    EXPECT_LT(send1, 5000 + 60000);
    // Times of 0 and -3 come out unchanged; they are not turned into an age.
    EXPECT_EQ(0, recv1);
    EXPECT_EQ(-3, send3);
    EXPECT_GE(recv3, 1000);
    EXPECT_LT(recv3, 1000 + 60000);
    EXPECT_EQ("/peer", server.requests().at(0).path);
}

// Valid JSON of the wrong kind counts as an empty list here, with exit status 0, whereas info
// treats such an answer as an error.
TEST_F(QueryToolTest, ListPeersWithBodyNotAnArrayPrintsOnlyTheHeader) {
    FakeControlServer server([](const Request&) { return Response{200, "{}"}; });
    configure(server.port());
    const ToolRun r = run({"listpeers"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("200 listpeers <kvaddr> <paths> <latency> <version> <role>\n", r.out);
}

TEST_F(QueryToolTest, ListNetworksPrintsDashesForMissingFields) {
    // The 4 among the addresses is skipped because it is no string, and the other two are joined
    // with a comma. An empty name, a missing device name and an empty address list print as "-".
    // The last network has no "type" and gets no line at all.
    const std::string body =
        "[\n"
        "{\"nwid\": \"8056c2e21c000001\", \"mac\": \"32:9e:1f:a0:37:4b\", \"name\": \"earth\","
        " \"status\": \"OK\", \"type\": \"PUBLIC\", \"portDeviceName\": \"kv0\","
        " \"assignedAddresses\": [\"10.147.17.5/24\", 4, \"fd00::1/88\"]},\n"
        "{\"nwid\": \"1122334455667788\", \"mac\": \"02:00:00:00:00:01\", \"name\": \"\","
        " \"status\": \"REQUESTING_CONFIGURATION\", \"type\": \"PRIVATE\", \"assignedAddresses\": []},\n"
        "{\"nwid\": \"99aabbccddeeff00\", \"mac\": \"02:00:00:00:00:02\", \"status\": \"OK\"}\n"
        "]\n";
    FakeControlServer server([&](const Request&) { return Response{200, body}; });
    configure(server.port());
    const ToolRun r = run({"listnetworks"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("200 listnetworks <nwid> <name> <mac> <status> <type> <dev> <KV assigned ips>\n"
              "200 listnetworks 8056c2e21c000001 earth 32:9e:1f:a0:37:4b OK PUBLIC kv0 10.147.17.5/24,fd00::1/88\n"
              "200 listnetworks 1122334455667788 - 02:00:00:00:00:01 REQUESTING_CONFIGURATION PRIVATE - -\n",
              r.out);
    EXPECT_EQ("/network", server.requests().at(0).path);
}

// The reason of a port error goes to standard error, one line per network,
// so the table keeps its columns for scripts.
TEST_F(QueryToolTest, ListNetworksNamesPortErrorsOnStandardError) {
    // The reason holds JSON's escaped slashes, so the expected "/tmp/x" shows that the tool prints
    // the decoded string. The second network has an empty reason and must not cause a line.
    const std::string body =
        "[{\"nwid\": \"8056c2e21c000001\", \"mac\": \"32:9e:1f:a0:37:4b\", \"status\": \"PORT_ERROR\","
        " \"type\": \"PRIVATE\", \"portError\": -999, \"portErrorReason\": \"unable to bind to \\/tmp\\/x\"},"
        " {\"nwid\": \"8056c2e21c000002\", \"mac\": \"32:9e:1f:a0:37:4c\", \"status\": \"OK\","
        " \"type\": \"PRIVATE\", \"portErrorReason\": \"\"}]";
    FakeControlServer server([&](const Request&) { return Response{200, body}; });
    configure(server.port());
    const ToolRun r = run({"listnetworks"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("200 listnetworks <nwid> <name> <mac> <status> <type> <dev> <KV assigned ips>\n"
              "200 listnetworks 8056c2e21c000001 - 32:9e:1f:a0:37:4b PORT_ERROR PRIVATE - -\n"
              "200 listnetworks 8056c2e21c000002 - 32:9e:1f:a0:37:4c OK PRIVATE - -\n",
              r.out);
    // Compares the whole stream, so a second line, for instance for the network that is OK, would
    // fail. The line begins with the full path that run() passes as argv[0].
    EXPECT_EQ(std::string(KV_BIN_DIR) + "/kelvorin-cli: network 8056c2e21c000001: port error: unable to bind to /tmp/x\n",
              r.err);
}

// Joining is a POST with "{}" as its body, leaving a DELETE without one. The row with two words
// after leave shows that the last one counts, and with -j the answer's body replaces the "200 join
// OK" line.
TEST_F(QueryToolTest, JoinAndLeaveSendTheirRequests) {
    struct Row {
        const char* label;
        std::vector<std::string> args;
        std::string method;
        std::string path;
        std::string body;
        std::string out;
    } rows[] = {
        {"join", {"join", "8056c2e21c000001"}, "POST", "/network/8056c2e21c000001", "{}", "200 join OK\n"},
        {"leave", {"leave", "8056c2e21c000001"}, "DELETE", "/network/8056c2e21c000001", "", "200 leave OK\n"},
        {"last word is the argument", {"leave", "x", "0123456789abcdef"}, "DELETE", "/network/0123456789abcdef", "",
         "200 leave OK\n"},
        {"join raw", {"-j", "join", "8056c2e21c000001"}, "POST", "/network/8056c2e21c000001", "{}", "{\"nwid\": 1}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        FakeControlServer server([](const Request&) { return Response{200, "{\"nwid\": 1}"}; });
        configure(server.port());
        const ToolRun r = run(row.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(row.out, r.out);
        const std::vector<Request> seen = server.requests();
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(row.method, seen[0].method);
        EXPECT_EQ(row.path, seen[0].path);
        EXPECT_EQ(row.body, seen[0].body);
        // Both headers have to be there for this to be true; 2 is the length of "{}". The check
        // below wants it for POST and the opposite for DELETE.
        const bool typed = seen[0].head.find("\r\nContent-Type: application/json\r\n") != std::string::npos &&
                           seen[0].head.find("\r\nContent-Length: 2\r\n") != std::string::npos;
        EXPECT_EQ(row.method == "POST", typed);
    }
}

// The route puts the path it received into the answer, so one comparison covers both the request
// and the output. Neither a status nor a line break is added to the body.
TEST_F(QueryToolTest, PathCommandPrintsTheBodyUnchanged) {
    FakeControlServer server([](const Request& r) { return Response{200, "{} " + r.path}; });
    configure(server.port());
    const ToolRun r = run({"/config"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("{} /config", r.out);
}

// The 404 comes from the route, the two 401 answers from serve() itself, whose empty body leaves a
// space at the end of the line. The last row shows that the tool sends the token file's content as
// it is, including a space at the end.
TEST_F(QueryToolTest, NonOkStatusPrintsStatusCommandAndBody) {
    FakeControlServer server([](const Request&) { return Response{404, "not here"}; });
    struct Row {
        const char* label;
        std::string token;
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {"route missing", TOKEN, {"/nothing"}, "404 /nothing not here\n"},
        {"wrong token", "wrong", {"info"}, "401 info \n"},
        {"token not trimmed", std::string(TOKEN) + " ", {"listnetworks"}, "401 listnetworks \n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        configure(server.port(), row.token);
        const ToolRun r = run(row.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(row.out, r.out);
    }
}

// A loopback port nobody listens on: one the system just handed out and
// that was closed again.
unsigned unusedPort() {
    // Bound but not put to listen; after the close a connection to that port is refused unless
    // another program has taken it in the meantime.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    // The address was filled in before the close, so the port can still be read from it.
    return ntohs(a.sin_port);
}

// With no HTTP answer the tool prints 0 where the status would stand. Two wordings are accepted,
// one of them with a number after the text.
TEST_F(QueryToolTest, ServerDownPrintsZeroAndTheReason) {
    configure(unusedPort());
    const ToolRun r = run({"info"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.out == "0 info connection failed\n" || r.out == "0 info connection failed (2)\n") << r.out;
}

// The port is looked for before the token: with both missing, the port message appears. A port
// file holding 0, 65536 or "x9993" is treated like a missing one, and so is an empty token file.
// No server is needed, since the tool ends before it connects.
TEST_F(QueryToolTest, MissingConfigurationEndsWithStatusTwo) {
    const std::string prog = std::string(KV_BIN_DIR) + "/kelvorin-cli";
    const std::string portMessage = prog + ": missing port and kelvorin-one.port not found in " + home_ + "\n";
    const std::string tokenMessage =
        prog + ": missing authentication token and authtoken.secret not found (or readable) in " + home_ + "\n";
    struct Row {
        const char* label;
        const char* portFile;   // null: absent
        const char* tokenFile;  // null: absent
        std::vector<std::string> extra;
        std::string err;
    } rows[] = {
        {"nothing", nullptr, nullptr, {}, portMessage},
        {"port 0", "0", TOKEN, {}, portMessage},
        {"port too big", "65536", TOKEN, {}, portMessage},
        {"port not a number", "x9993", TOKEN, {}, portMessage},
        {"no token", "9993", nullptr, {}, tokenMessage},
        {"empty token", "9993", "", {}, tokenMessage},
        {"token given, port missing", nullptr, nullptr, {std::string("-T") + TOKEN}, portMessage},
        {"port given, token missing", nullptr, nullptr, {"-p9993"}, tokenMessage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ::unlink((home_ + "/kelvorin-one.port").c_str());
        ::unlink((home_ + "/authtoken.secret").c_str());
        // The files of the row before were removed above. Null leaves the file absent, while an
        // empty string creates an empty file, which is a case of its own.
        if (row.portFile) writeFile(home_ + "/kelvorin-one.port", row.portFile);
        if (row.tokenFile) writeFile(home_ + "/authtoken.secret", row.tokenFile);
        std::vector<std::string> args{"-D" + home_};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        args.push_back("info");
        // The tool runs with its full path as argv[0], so messages name it.
        const ToolRun r = run(args);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(row.err, r.err);
        EXPECT_EQ("", r.out);
    }
}

TEST_F(QueryToolTest, TokenFallsBackToTheUsersOwnCopy) {
    FakeControlServer server([](const Request&) { return Response{200, STATUS_JSON}; });
    // Writes the port file by itself, because configure() would also put a token into the service
    // home and the copy in the user home would not be needed.
    writeFile(home_ + "/kelvorin-one.port", std::to_string(server.port()));
    writeFile(userHome_ + "/.kelvorinOneAuthToken", TOKEN);
    const ToolRun r = run({"-D" + home_, "info"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("200 info 8056c2e21c ONLINE 1.1.0\n", r.out);
}

// Does not call configure(), so the home is empty and the port and token can come from the
// switches alone. The -q in the middle shows that the tool accepts that switch under its own name
// as well.
TEST_F(QueryToolTest, ExplicitSwitchesNeedNoHomeFiles) {
    FakeControlServer server([](const Request&) { return Response{200, STATUS_JSON}; });
    const ToolRun r = run({"-D" + home_, "-H127.0.0.1", "-p" + std::to_string(server.port()), std::string("-T") + TOKEN,
                       "-q", "info"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("200 info 8056c2e21c ONLINE 1.1.0\n", r.out);
}

TEST_F(QueryToolTest, EnteredThroughTheServiceProgramsQuerySwitch) {
    FakeControlServer server([](const Request&) { return Response{200, STATUS_JSON}; });
    configure(server.port());
    // The second argument starts the service program with -q as its first word; the output has to
    // equal that of the tool's own name.
    const ToolRun r = run({"-D" + home_, "info"}, true);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("200 info 8056c2e21c ONLINE 1.1.0\n", r.out);
}

TEST_F(QueryToolTest, SwitchesAndUsage) {
    // Where the usage text must appear; the other stream must then be empty. NONE means that the
    // row's own out, and err if given, are compared.
    enum Where { NONE, OUT, ERR };
    const std::string prog = std::string(KV_BIN_DIR) + "/kelvorin-cli";
    const std::string seeHelp = "; see " + prog + " -h\n";
    // Opens with the quote that closes the refused value, so a row adds it straight after the
    // number: bad port "0": give the service's HTTP port.
    const std::string portRule = "\": give the service's HTTP port, a number from 1 to 65535\n";
    // Mistakes in a switch's value end with 1; unknown switches, unknown commands and wrong
    // arguments end with 2. Leaving out the command prints the usage text on standard error but
    // ends with 0. The port 4294967297 is 2 to the 32nd plus 1, which would pass as port 1 if it
    // were cut to 32 bits.
    struct Row {
        const char* label;
        std::vector<std::string> args;
        int status;
        Where usage;
        std::string out;  // checked when usage is NONE
        std::string err;  // the end of standard error, when given
    } rows[] = {
        {"help", {"-h"}, 0, OUT, "", ""},
        {"long help", {"--help"}, 0, OUT, "", ""},
        {"unknown switch", {"-x", "info"}, 2, NONE, "", prog + ": unknown switch -x" + seeHelp},
        {"capital J", {"-J", "info"}, 2, NONE, "", prog + ": unknown switch -J" + seeHelp},
        {"bare dash", {"-"}, 2, NONE, "", prog + ": unknown switch -" + seeHelp},
        {"version", {"-v"}, 0, NONE, "1.1.0\n", ""},
        {"version with trailing text", {"-vv"}, 2, NONE, "", prog + ": unknown switch -vv" + seeHelp},
        {"raw JSON with trailing text", {"-jx", "info"}, 2, NONE, "", prog + ": unknown switch -jx" + seeHelp},
        {"query with trailing text", {"-qq", "info"}, 2, NONE, "", prog + ": unknown switch -qq" + seeHelp},
        {"port 0", {"-p0", "info"}, 1, NONE, "", prog + ": bad port \"0" + portRule},
        {"port 65536", {"-p65536", "info"}, 1, NONE, "", prog + ": bad port \"65536" + portRule},
        {"port with no digits", {"-pabc", "info"}, 1, NONE, "", prog + ": bad port \"abc" + portRule},
        {"negative port", {"-p-1", "info"}, 1, NONE, "", prog + ": bad port \"-1" + portRule},
        {"port with a space inside", {"-p", "99 93", "info"}, 1, NONE, "", prog + ": bad port \"99 93" + portRule},
        {"port with many digits", {"-p4294967297", "info"}, 1, NONE, "", prog + ": bad port \"4294967297" + portRule},
        {"port switch last", {"info", "-p"}, 1, NONE, "", prog + ": -p needs a value" + seeHelp},
        {"empty home", {"-D", "", "info"}, 1, NONE, "", prog + ": -D needs a value" + seeHelp},
        {"empty token", {"info", "-T"}, 1, NONE, "", prog + ": -T needs a value" + seeHelp},
        {"empty host", {"info", "-H"}, 1, NONE, "", prog + ": -H needs a value" + seeHelp},
        {"host that is no address", {"-H", "my host", "info"}, 1, NONE, "",
         prog + ": -H my host is not an IPv4 or IPv6 address\n"},
        {"token with a line break", {"-T", "a\r\nX-KV1-Auth: b", "info"}, 1, NONE, "",
         prog + ": the token given with -T holds a control character\n"},
        {"no command", {}, 0, ERR, "", ""},
        {"unknown command", {"frobnicate"}, 2, NONE, "", prog + ": unknown command \"frobnicate\"" + seeHelp},
        {"command with a letter missing", {"listnetwork"}, 2, NONE, "",
         prog + ": unknown command \"listnetwork\" (did you mean listnetworks?)" + seeHelp},
        {"non-ASCII command", {"\xc3\xa9tat"}, 2, NONE, "", prog + ": unknown command \"\xc3\xa9tat\"" + seeHelp},
        {"join without argument", {"join"}, 2, ERR, "", ""},
        {"leave with 15 characters", {"leave", "0123456789abcde"}, 2, ERR, "", ""},
        {"join with 17 characters", {"join", "0123456789abcdef0"}, 2, ERR, "", ""},
        {"controller without a command", {"controller"}, 2, NONE, "",
         prog + ": controller command not understood; see " + prog + " controller help\n"},
        {"controller command misspelt", {"controller", "lst"}, 2, NONE, "",
         prog + ": controller command not understood; see " + prog + " controller help\n"},
        {"run without a program", {"run", "8056c2e21c000001"}, 2, NONE, "",
         "Usage: " + prog + " run <network> <program> [<args>]\n"},
    };
    // The server and home are complete, so a command line that was wrongly accepted would reach
    // the server and show up in the check after the loop.
    FakeControlServer server([](const Request&) { return Response{200, "{}"}; });
    configure(server.port());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> args{"-D" + home_};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ToolRun r = run(args);
        EXPECT_EQ(row.status, r.status);
        switch (row.usage) {
            case OUT:
                EXPECT_TRUE(isUsage(r.out)) << r.out;
                EXPECT_EQ("", r.err);
                break;
            case ERR:
                EXPECT_TRUE(isUsage(r.err)) << r.err;
                EXPECT_EQ("", r.out);
                break;
            case NONE:
                EXPECT_EQ(row.out, r.out);
                break;
        }
        // An empty err column leaves standard error unchecked here. Otherwise just its end is
        // compared, so other text may come before the message.
        if (!row.err.empty()) {
            EXPECT_GE(r.err.size(), row.err.size()) << r.err;
            // The check above does not end the test, so this guards the subtraction: with a
            // shorter text the unsigned difference would wrap and substr would throw.
            if (r.err.size() >= row.err.size()) {
                EXPECT_EQ(row.err, r.err.substr(r.err.size() - row.err.size()));
            }
        }
    }
    // None of these command lines may lead to a request, even though a working service was there
    // to ask.
    EXPECT_TRUE(server.requests().empty());
}

// Help and malformed commands need no service: nothing is looked for in
// the home, which here does not exist.
TEST_F(QueryToolTest, HelpAndMistakesNeedNoService) {
    // Nothing creates this directory, so a tool that looked for the port first would report it as
    // missing and hide the real mistake.
    const std::string nowhere = "-D" + root_ + "/no-such-home";
    struct Row {
        const char* label;
        std::vector<std::string> args;
        int status;
        // A piece the stream has to contain; null leaves that stream unchecked.
        const char* outHas;
        const char* errHas;
    } rows[] = {
        {"controller help", {"controller", "help"}, 0, "controller authorize <network> <node>", nullptr},
        {"controller help explains routes", {"controller", "help"}, 0, "routes=<net/bits>", nullptr},
        {"controller typo", {"controller", "autorize", "8056c2e21c000001", "1234567890"}, 2, nullptr,
         "controller command not understood"},
        {"join typo", {"join", "8056c2e21c00000"}, 2, nullptr, "a network id is 16 hexadecimal digits"},
        {"run without a program", {"run"}, 2, nullptr, "run <network> <program>"},
        {"help lists controller and run", {"-h"}, 0, "  controller <command>", nullptr},
        {"help lists run", {"-h"}, 0, "  run <network> <program>", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> args{nowhere};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ToolRun r = run(args);
        EXPECT_EQ(row.status, r.status);
        if (row.outHas) {
            EXPECT_NE(r.out.find(row.outHas), std::string::npos) << r.out;
        }
        if (row.errHas) {
            EXPECT_NE(r.err.find(row.errHas), std::string::npos) << r.err;
        }
        // This message would mean that the tool went to the home before it had judged the command.
        EXPECT_EQ(r.err.find("missing port"), std::string::npos) << r.err;
    }
}

// With -j a script reads JSON whatever happened: the tool's own mistakes,
// a missing service, and the service's refusals are objects with the HTTP
// status (0 when there was none) and a message; the exit status is as
// without -j.
TEST_F(QueryToolTest, JsonModeReportsErrorsAsJson) {
    // These requests carry the right token, so the 401 for /status comes from this route and
    // stands for a service that refuses it. Other paths get a 404.
    FakeControlServer server([](const Request& q) {
        if (q.path == "/status") return Response{401, "{\"error\":\"a valid auth token is required\"}"};
        return Response{404, "{\"error\":\"not found\"}"};
    });
    configure(server.port());
    struct Row {
        const char* label;
        std::vector<std::string> args;
        // Two different numbers: how the tool ends, and the "status" field in its JSON. An unknown
        // command has 2 and 0, a refused token 1 and 401.
        int exitStatus;
        long long httpStatus;
        const char* messageHas;
    } rows[] = {
        {"unknown switch before -j", {"-x", "-j", "info"}, 2, 0, "unknown switch -x"},
        {"unknown command", {"-j", "listnetwork"}, 2, 0, "did you mean listnetworks?"},
        {"bad port", {"-j", "-pabc", "info"}, 1, 0, "bad port \"abc\""},
        {"bad network id", {"-j", "join", "xyz"}, 2, 0, "a network id is 16 hexadecimal digits"},
        {"no service in the home", {"-j", "-D" + root_ + "/none", "info"}, 2, 0, "kelvorin-one.port not found"},
        {"refused token", {"-j", "info"}, 1, 401, "refused the token"},
        {"leave of a network not joined", {"-j", "leave", "8056c2e21c000009"}, 1, 404,
         "network 8056c2e21c000009 is not joined (not found)"},
        {"controller refusal", {"-j", "controller", "show", "8056c2e21c000009"}, 1, 404, "not found"},
        {"run with a bad network id", {"-j", "run", "xyz", "true"}, 2, 0, "\"xyz\" is not a network id"},
        {"run on a network not joined", {"-j", "run", "8056c2e21c000009", "true"}, 1, 404,
         "network 8056c2e21c000009 is not joined"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The row with its own -D keeps run() from adding the test's home, so it looks in a
        // directory that does not exist. The first row has -j after the unknown switch, and its
        // error must still come as JSON.
        const ToolRun r = run(row.args);
        EXPECT_EQ(row.exitStatus, r.status);
        // In this mode the message belongs in the JSON on standard output, so nothing may be left
        // on standard error.
        EXPECT_EQ("", r.err);
        // The whole output has to be one JSON document; with further text around it json_parse
        // returns null and the fatal check below stops the test.
        json_value* v = json_parse(r.out.data(), r.out.size());
        ASSERT_NE(v, nullptr) << r.out;
        // No row expects -1, so a missing status, or one that is not an integer, fails the
        // comparison.
        long long status = -1;
        std::string message;
        // The type is part of the loop condition because the object's fields share a union with
        // those of other types; for anything but an object the loop does not run.
        for (unsigned i = 0; v->type == json_object && i < v->u.object.length; ++i) {
            const json_object_entry& e = v->u.object.values[i];
            if (std::strcmp(e.name, "status") == 0 && e.value->type == json_integer) status = e.value->u.integer;
            if (std::strcmp(e.name, "message") == 0 && e.value->type == json_string) message = e.value->u.string.ptr;
        }
        // The message was copied into a std::string above, so the tree can be freed before the
        // checks.
        json_value_free(v);
        EXPECT_EQ(row.httpStatus, status) << r.out;
        EXPECT_NE(message.find(row.messageHas), std::string::npos) << r.out;
    }
}

TEST_F(QueryToolTest, UsageTextNamesTheProgramAndEverySwitch) {
    const ToolRun r = run({"-h"});
    const std::string prog = std::string(KV_BIN_DIR) + "/kelvorin-cli";
    // Starts with the usage line; the banner before it is checked separately. A change to the
    // tool's help has to be made here as well, including the spacing.
    const std::string expected =
        "Usage: " + prog + " [-switches] <command/path> [<args>]\n\n"
        "Available switches:\n"
        "  -h                 - Display this help\n"
        "  -v                 - Show version\n"
        "  -j                 - Display full raw JSON output\n"
        "  -D<path>           - Kelvorin home path for parameter auto-detect\n"
        "  -p<port>           - HTTP port (default: auto)\n"
        "  -T<token>          - Authentication token (default: auto)\n"
        "  -H<address>        - Address of the control interface (default: 127.0.0.1)\n"
        "\nAvailable commands:\n"
        "  info               - Display status info\n"
        "  listpeers          - List all peers\n"
        "  listnetworks       - List all networks\n"
        "  join <network>     - Join a network\n"
        "  leave <network>    - Leave a network\n"
        "  run <network> <program> [<args>] - Run a program whose TCP goes through the network\n"
        "  controller <command> - Manage this node's own networks (controller help)\n"
        "  ui [open]          - Print (or open) the dashboard's address\n"
        "  proxy <network> [[<address>:]<port>] - SOCKS5 proxy into the network (proxy -h)\n"
        "  forward <network> publish|reach ... - TCP and UDP ports between this host and the network (forward -h)\n"
        "  /<path>            - Print the answer to a GET of that path (such as /metrics)\n";
    // Fatal, since both substr calls below subtract these sizes and would wrap if the output were
    // shorter.
    ASSERT_GE(r.out.size(), expected.size());
    // Compares from the end: whatever remains in front is the banner.
    EXPECT_EQ(expected, r.out.substr(r.out.size() - expected.size()));
    // Banner: version line, two lines, an empty line.
    const std::string banner = r.out.substr(0, r.out.size() - expected.size());
    EXPECT_EQ(0u, banner.find("Kelvorin One version 1.1.0\n"));
    // Four line breaks: the version line, two more lines whose wording is left open, and the empty
    // line.
    EXPECT_EQ(4, std::count(banner.begin(), banner.end(), '\n'));
    EXPECT_EQ("\n\n", banner.substr(banner.size() - 2));
}

TEST_F(QueryToolTest, PortSwitchAcceptsTheHighestPort) {
    // Valid, so the tool goes on to connect (nobody is expected on 65535).
    configure(1);
    // The switch has to win over the 1 in the port file. A line starting with "0 info" shows that
    // the number was accepted and a connection tried, as a refused port would leave standard
    // output empty.
    const ToolRun r = run({"-D" + home_, "-p65535", "info"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find("0 info ")) << r.out;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A network id that is not 16 hexadecimal digits would otherwise be read as
// a number up to its first bad digit, and join network 0 or another one.
TEST_F(QueryToolTest, MalformedNetworkIdIsRefusedBeforeAnyRequest) {
    // The rows fail for different reasons: 10 and 17 characters are the wrong length, while the
    // two with a "g" or a blank have exactly 16 and are caught by their characters alone.
    struct Row {
        const char* label;
        std::vector<std::string> args;
        std::string given;
    } rows[] = {
        {"too short", {"join", "8056c2e21c"}, "8056c2e21c"},
        {"too long", {"leave", "8056c2e21c0000011"}, "8056c2e21c0000011"},
        {"not hexadecimal", {"join", "8056c2e21c00000g"}, "8056c2e21c00000g"},
        {"blank inside", {"leave", "8056c2e2 c000001"}, "8056c2e2 c000001"},
        {"missing", {"join"}, ""},
    };
    FakeControlServer server([](const Request&) { return Response{200, "{}"}; });
    configure(server.port());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const ToolRun r = run(row.args);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(isUsage(r.err)) << r.err;
        // The refused text is repeated between quotes, so a missing argument shows as an empty
        // pair.
        EXPECT_NE(r.err.find(": a network id is 16 hexadecimal digits (0-9, a-f), e.g. 8056c2e21c000001; got \"" +
                             row.given + "\"\n"),
                  std::string::npos)
            << r.err;
    }
    // The route would have answered 200, so an id that slipped through would be recorded here.
    EXPECT_TRUE(server.requests().empty());
}

// The fixed line stays on standard output; the reason goes beside it on
// standard error.
TEST_F(QueryToolTest, FailedRequestsSayWhyOnStandardError) {
    // The status is what the route answers, and the body is empty, so the fixed line ends in a
    // space after the command. The same 404 is explained differently for leave, join and a plain
    // path.
    struct Row {
        const char* label;
        unsigned status;
        std::vector<std::string> args;
        std::string out;
        std::string why;
    } rows[] = {
        {"token from the home refused", 401, {"info"}, "401 info \n", "refused the token read from " },
        {"token from -T refused", 401, {"-Tnope", "info"}, "401 info \n", "refused the token given with -T\n"},
        {"leave of a network not joined", 404, {"leave", "8056c2e21c000001"}, "404 leave \n",
         "network 8056c2e21c000001 is not joined\n"},
        {"join answered 404", 404, {"join", "8056c2e21c000001"}, "404 join \n",
         "network 8056c2e21c000001 is not known to the service\n"},
        {"path not served", 404, {"/nothing"}, "404 /nothing \n", "the service has no such item: /nothing\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Copied so that the route holds its own value and does not refer to the row from the
        // server's thread.
        const unsigned status = row.status;
        FakeControlServer server([status](const Request&) { return Response{status, ""}; });
        configure(server.port());
        const ToolRun r = run(row.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(row.out, r.out);
        // Searches for a piece, since the text before it, such as the program's name, is not part
        // of the table.
        EXPECT_NE(r.err.find(row.why), std::string::npos) << r.err;
        if (row.why.find("home") != std::string::npos) {
            EXPECT_NE(r.err.find(home_ + "/authtoken.secret"), std::string::npos) << r.err;
        }
    }
}

TEST_F(QueryToolTest, NothingListeningNamesThePortAndHomeTried) {
    // Kept in a variable because the message has to name the same port that configure() wrote; a
    // second call could give another.
    const unsigned port = unusedPort();
    configure(port);
    const ToolRun r = run({"listpeers"});
    EXPECT_EQ(1, r.status);
    // Compares just the beginning, since a number may follow the text, as in
    // ServerDownPrintsZeroAndTheReason.
    EXPECT_EQ(0u, r.out.find("0 listpeers connection failed")) << r.out;
    EXPECT_NE(r.err.find("nothing answered at 127.0.0.1 port " + std::to_string(port) + " (home " + home_ +
                         "): is the service running?\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace kv
