/*
 * Tests HttpClient::request over real loopback sockets, against a server thread that plays back
 * response pieces given by the test. A test starts a server, checks ok(), makes its request, often
 * through get(), and calls wait() before it looks at received(), because the server thread fills
 * that string without a lock. A server takes a single connection, so table-driven tests make a new
 * one for each row. In these tests a status of 0 stands for a failed request.
 */
#include "cli/HttpClient.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

// A one-connection HTTP server on loopback, scripted by the test. It reads
// one request (head plus Content-Length bytes), then sends the response
// pieces with a short pause between them, so the client sees them in
// separate reads, and then acts as told. Every wait is bounded.
class ScriptedServer {
public:
    enum class After {
        Close,          // close once the response is sent
        KeepOpen,       // keep the connection until the client closes it
        CloseAtOnce,    // accept and close without reading or answering
    };

    // The socket is already listening when the thread starts, so a client may connect as soon as
    // the constructor returns. If bind or listen fails, for example where there is no IPv6
    // loopback, listener_ stays -1, no thread runs and ok() is false.
    ScriptedServer(std::vector<std::string> pieces, After after, bool ipv6 = false)
        : pieces_(std::move(pieces)), after_(after) {
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener_, 4) != 0) {
            ::close(listener_);
            listener_ = -1;
            return;
        }
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
        // The address was bound with port 0, so the kernel picked a free port; getsockname has
        // written it into ss, in network byte order.
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedServer() {
        // The thread polls and accepts on listener_, so it must have ended before the descriptor
        // is closed. A joinable std::thread that is destroyed would also end the process.
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    bool ok() const { return listener_ >= 0; }
    unsigned port() const { return port_; }
    InetAddress address(bool ipv6 = false) const {
        return InetAddress::fromString(std::string(ipv6 ? "::1" : "127.0.0.1") + "/" + std::to_string(port_));
    }
    // The bytes received; valid after wait().
    const std::string& received() const { return received_; }
    void wait() {
        // The join makes the thread's writes to received_ visible to the caller. A second call, or
        // the destructor later, finds the thread no longer joinable and does nothing.
        if (thread_.joinable()) thread_.join();
    }

private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        // If no client comes within ten seconds the thread gives up, so a join cannot hang on a
        // test that never connects.
        if (::poll(&p, 1, 10000) != 1) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // Without Nagle's delay a small piece is sent at once and not held back to be joined with
        // the next.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Ten seconds for each recv, which bounds both the reading of the request and the KeepOpen
        // loop.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (after_ == After::CloseAtOnce) {
            ::close(fd);
            return;
        }
        readRequest(fd);
        for (size_t i = 0; i < pieces_.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
            // MSG_NOSIGNAL turns a write to a client that has already gone into an error; SIGPIPE
            // would otherwise end the whole test process.
            if (::send(fd, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL) < 0) break;
        }
        if (after_ == After::KeepOpen) {
            char c;
            // Bytes are thrown away; the loop ends when the client closes (0) or when the receive
            // timeout strikes (-1).
            while (::recv(fd, &c, 1, 0) > 0) {
            }
        }
        ::close(fd);
    }

    void readRequest(int fd) {
        char buffer[65536];
        // npos means the end of the head has not been seen yet, so reading goes on whatever the
        // size; after that it is the full length of the request.
        size_t need = std::string::npos;
        while (need == std::string::npos || received_.size() < need) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) return;
            received_.append(buffer, static_cast<size_t>(n));
            const size_t end = received_.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                size_t bodyLength = 0;
                const size_t cl = received_.find("Content-Length: ");
                // 16 is the length of "Content-Length: ". The match is case-sensitive, and one
                // found beyond the head is part of the body and does not count.
                if (cl != std::string::npos && cl < end) bodyLength = std::strtoul(received_.c_str() + cl + 16, nullptr, 10);
                // The request made by get() has a 20-byte first line, CRLF and a 15-byte header,
                // so the blank line is found at 37 and need becomes 37 + 4 + 0 = 41.
                need = end + 4 + bodyLength;
            }
        }
    }

    std::vector<std::string> pieces_;
    After after_;
    int listener_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
    std::string received_;
};

using Headers = std::map<std::string, std::string>;

struct Result {
    unsigned status;
    Headers headers;
    std::string body;
};

// Sends /status with one fixed header and no body; the defaults are a limit of 16 MiB and ten
// seconds.
Result get(const InetAddress& to, uint64_t maxSize = 16777216, uint64_t timeoutMs = 10000,
           const std::string& method = "GET") {
    Result r;
    r.status = HttpClient::request(method, maxSize, timeoutMs, to, "/status", Headers{{"X-KV1-Auth", "tok"}},
                                   nullptr, 0, r.headers, r.body);
    return r;
}

// Binding to port 0 yields a number that was free a moment ago. The socket never listens and is
// closed again, so a connect to that port should find nobody.
unsigned closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(HttpClientTest, SendsTheRequestExactlyAsGiven) {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntrue"}, ScriptedServer::After::Close);
    ASSERT_TRUE(server.ok());
    Headers out;
    std::string body;
    const unsigned status = HttpClient::request(
        "POST", 16777216, 10000, server.address(), "/network/8056c2e21c000001",
        Headers{{"X-KV1-Auth", "tok"}, {"Content-Type", "application/json"}, {"Content-Length", "2"}}, "{}", 2,
        out, body);
    server.wait();
    EXPECT_EQ(200u, status);
    EXPECT_EQ("true", body);
    // Headers go out in key order; nothing is added.
    EXPECT_EQ("POST /network/8056c2e21c000001 HTTP/1.1\r\n"
              "Content-Length: 2\r\nContent-Type: application/json\r\nX-KV1-Auth: tok\r\n\r\n{}",
              server.received());
}

TEST(HttpClientTest, ParsesResponses) {
    struct Row {
        const char* label;
        std::vector<std::string> pieces;
        // 0 marks the rows that must fail. The truncated one still hands over the four bytes that
        // arrived.
        unsigned status;
        std::string body;
        Headers headers;
        // The limit counts the reason phrase, header names, header values and body, but no
        // separators. For the last two rows the sum is 2+1+1+14+1+3 = 22: a limit of 22 lets the
        // response through and 21 fails it.
        uint64_t maxSize;
    } rows[] = {
        {"not found with body",
         {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"}, 404, "nope", {{"content-length", "4"}}, 16777216},
        {"split in header name, value and body",
         {"HTTP/1.1 200 OK\r\nContent-Ty", "pe: applica", "tion/json\r\nContent-Length: 11\r\n\r\n{\"a\":", "\"bcd\"}"},
         200, "{\"a\":\"bcd\"}", {{"content-type", "application/json"}, {"content-length", "11"}}, 16777216},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "6\r\n world\r\n0\r\n\r\n"},
         200, "hello world", {{"transfer-encoding", "chunked"}}, 16777216},
        {"names differing in case: the later wins",
         {"HTTP/1.1 200 OK\r\nX-Thing: a\r\nx-THING: b\r\nContent-Length: 0\r\n\r\n"},
         200, "", {{"x-thing", "b"}, {"content-length", "0"}}, 16777216},
        {"empty value is dropped and does not run into the next name",
         {"HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\nk"},
         200, "k", {{"content-type", "text/plain"}, {"content-length", "1"}}, 16777216},
        {"body ended by the end of the stream",
         {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil ", "eof"}, 200, "until eof", {{"server", "x"}}, 16777216},
        {"truncated body is a failure, not a short success",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"}, 0, "abcd", {{"content-length", "10"}}, 16777216},
        {"malformed status line",
         {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"}, 0, "", {}, 16777216},
        {"response at the size limit",
         {"HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 3\r\n\r\nxyz"}, 200, "xyz", {{"a", "b"}, {"content-length", "3"}},
         // "OK" + "A" + "b" + "Content-Length" + "3" + "xyz"
         2 + 1 + 1 + 14 + 1 + 3},
        {"one byte over the size limit",
         {"HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 3\r\n\r\nxyz"}, 0, "", {}, 2 + 1 + 1 + 14 + 1 + 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ScriptedServer server(row.pieces, ScriptedServer::After::Close);
        ASSERT_TRUE(server.ok());
        const Result r = get(server.address(), row.maxSize);
        server.wait();
        EXPECT_EQ(row.status, r.status);
        EXPECT_EQ(row.body, r.body);
        if (row.status != 0) {
            EXPECT_EQ(row.headers, r.headers);
        }
    }
}

TEST(HttpClientTest, EndsAtMessageEndWithoutWaitingForTheServerToClose) {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"}, ScriptedServer::After::KeepOpen);
    ASSERT_TRUE(server.ok());
    // A client waiting for end of stream would report "timed out" here.
    const Result r = get(server.address(), 16777216, 3000);
    EXPECT_EQ(200u, r.status);
    EXPECT_EQ("hi", r.body);
    // The server leaves its receive loop once the client has closed the connection, so this join
    // also waits for that.
    server.wait();
}

TEST(HttpClientTest, HeadResponseHasNoBody) {
    // The head announces 21 bytes that never come and the connection stays open, so a client that
    // expected a body here would run into its timeout and not return 400.
    ScriptedServer server({"HTTP/1.1 400 Bad Request\r\nContent-Length: 21\r\n\r\n"}, ScriptedServer::After::KeepOpen);
    ASSERT_TRUE(server.ok());
    const Result r = get(server.address(), 16777216, 3000, "HEAD");
    EXPECT_EQ(400u, r.status);
    EXPECT_EQ("", r.body);
    server.wait();
}

TEST(HttpClientTest, ServerClosingBeforeAnsweringGivesZeroAndEmptyBody) {
    ScriptedServer server({}, ScriptedServer::After::CloseAtOnce);
    ASSERT_TRUE(server.ok());
    const Result r = get(server.address());
    server.wait();
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ("", r.body);
}

TEST(HttpClientTest, SilentServerTimesOut) {
    // With no pieces to send, the server reads the request and then only holds the connection open
    // until the client gives up.
    ScriptedServer server({}, ScriptedServer::After::KeepOpen);
    ASSERT_TRUE(server.ok());
    const uint64_t timeout = 400;
    // A steady clock does not jump when the system time is set, so the measured span can be
    // compared with the timeout.
    const auto start = std::chrono::steady_clock::now();
    const Result r = get(server.address(), 16777216, timeout);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start).count();
    server.wait();
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ("timed out", r.body);
    EXPECT_GE(elapsed, static_cast<long long>(timeout)) << "gave up before the timeout";
    EXPECT_LT(elapsed, 10000) << "the timeout was not applied";
    EXPECT_TRUE(server.received().find("GET /status HTTP/1.1\r\n") == 0);
}

TEST(HttpClientTest, ConnectionFailures) {
    struct Row {
        const char* label;
        InetAddress to;
    } rows[] = {
        {"nobody listening", InetAddress::fromString("127.0.0.1/" + std::to_string(closedPort()))},
        {"nil address", InetAddress()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Filled beforehand to show that a failed request replaces both outputs and leaves nothing
        // of an earlier answer.
        Headers h{{"stale", "x"}};
        std::string body = "stale";
        const unsigned status = HttpClient::request("GET", 100, 2000, row.to, "/", {}, nullptr, 0, h, body);
        EXPECT_EQ(0u, status);
        EXPECT_TRUE(body == "connection failed (2)" || body == "connection failed") << body;
        EXPECT_TRUE(h.empty());
    }
}

TEST(HttpClientTest, RequestSizeLimit) {
    // The head is the path plus 36 bytes: "GET ", " HTTP/1.1\r\n",
    // "Content-Length: 2\r\n" and the final "\r\n".
    struct Row {
        // Two bounds are probed. Head and body together may reach 32768 (32766 + 2 passes, 32767 +
        // 2 does not), while the head alone must stay below it (32767 + 0 passes, 32768 + 0 does
        // not).
        size_t headLength;
        unsigned long bodyLength;
        bool sent;
    } rows[] = {
        {32766, 2, true},
        {32767, 2, false},
        {32767, 0, true},
        {32768, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.headLength) + " + " + std::to_string(row.bodyLength));
        ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, ScriptedServer::After::Close);
        ASSERT_TRUE(server.ok());
        // 37 is the 36 fixed bytes plus the leading slash. For 32766 this gives 32729 letters, a
        // path of 32730 bytes and a head of 32766.
        const std::string path = "/" + std::string(row.headLength - 37, 'p');
        // Both values have one digit, so the fixed part of the head is 36 bytes in every row.
        const Headers headers{{"Content-Length", row.bodyLength ? "2" : "0"}};
        Headers out;
        std::string body;
        const unsigned status =
            HttpClient::request("GET", 100, 5000, server.address(), path, headers, "{}", row.bodyLength, out, body);
        if (row.sent) {
            EXPECT_EQ(200u, status);
            server.wait();
            // The server counts what really arrived, so this checks the arithmetic above as well
            // as the complete sending of a large request.
            EXPECT_EQ(row.headLength + row.bodyLength, server.received().size());
        } else {
            EXPECT_EQ(0u, status);
            EXPECT_EQ("request too large", body);
            // Release the server, which waits for a connection.
            get(server.address(), 100, 2000);
        }
    }
}

TEST(HttpClientTest, WorksOverIpv6Loopback) {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"}, ScriptedServer::After::Close, true);
    if (!server.ok()) GTEST_SKIP() << "no ::1 on this machine";
    const Result r = get(server.address(true));
    server.wait();
    EXPECT_EQ(200u, r.status);
    EXPECT_EQ("v6", r.body);
}

}  // namespace
}  // namespace kv
