#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/HttpConnection.hpp"

// The request rules a hostile local client meets: header assembly, the
// verdict on a request's head, body bounds, the shared body budget and the
// timeouts.
namespace kv {
namespace {

// A connection whose head handler admits requests with a body of up to
// maxBody, or refuses those whose URL starts with "/deny" (401); answers
// record what reached the request handler.
struct Judged {
    uint64_t maxBody = 16;
    std::vector<std::string> heads, bodies;
    std::vector<std::map<std::string, std::string>> headers;
    std::unique_ptr<HostConnection> connection;

    explicit Judged(BodyBudget* budget = nullptr, uint64_t now = 1000) {
        HostConnection::Hooks hooks;
        hooks.budget = budget;
        hooks.onHead = [this](const HostConnection::Request& r) {
            heads.push_back(r.method + " " + r.url);
            HostConnection::Admission a;
            if (r.url.compare(0, 5, "/deny") == 0) {
                a.status = 401;
                a.message = "no";
            }
            a.maxBodyBytes = maxBody;
            return a;
        };
        hooks.onRefusal = [](const HostConnection&, unsigned status, const std::string& message) {
            return "[" + std::to_string(status) + " " + message + "]";
        };
        connection.reset(new HostConnection(
            HostConnectionKind::HttpServer, nullptr, InetAddress::fromString("127.0.0.1/1"),
            [this](const HostConnection::Request& r) {
                bodies.push_back(r.body);
                this->headers.push_back(r.headers);
                return std::string("<ok>");
            },
            std::move(hooks), now));
    }
    bool feed(const std::string& bytes, uint64_t now = 1000) {
        return connection->feed(bytes.data(), bytes.size(), now);
    }
    const std::string& out() const { return connection->writeBuffer; }
};

TEST(HostConnectionLimitsTest, AnEmptyHeaderValueEndsItsName) {
    // Were names joined across an empty value, "X-KV1-" and "Auth" would
    // make the token header.
    Judged j;
    ASSERT_TRUE(j.feed("GET /status HTTP/1.1\r\nX-KV1-: \r\nAuth: tok\r\nEmpty:\r\nLast: v\r\n\r\n"));
    ASSERT_EQ(j.headers.size(), 1u);
    const std::map<std::string, std::string> want = {{"x-kv1-", ""}, {"auth", "tok"}, {"empty", ""}, {"last", "v"}};
    EXPECT_EQ(j.headers[0], want);
    EXPECT_EQ(j.headers[0].count("x-kv1-auth"), 0u);
}

TEST(HostConnectionLimitsTest, TheHeadIsJudgedBeforeAnyBodyByteIsKept) {
    const struct {
        const char* label;
        std::string bytes;
        std::string answer;  // what the client gets
        bool reachesHandler;
        bool keptOpen;
    } cases[] = {
        {"admitted with a body at the bound", "POST /a HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
         "<ok>", true, true},
        {"declared body one past the bound", "POST /a HTTP/1.1\r\nContent-Length: 17\r\n\r\n0123456789abcdefg",
         "[413 request body too large]", false, false},
        {"chunked body one past the bound",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n012345678\r\n8\r\n01234567\r\n0\r\n\r\n",
         "[413 request body too large]", false, false},
        {"refused head with a body", "POST /deny HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "[401 no]", false,
         false},
        // Without a body to skip, the request goes on and is answered by
        // the handler, which applies the same rules; the connection stays.
        {"refused head without a body", "GET /deny HTTP/1.1\r\n\r\n", "<ok>", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Judged j;
        // Fed in two pieces: the verdict must come from the head alone.
        const size_t split = c.bytes.find("\r\n\r\n") + 4;
        const bool firstOk = j.feed(c.bytes.substr(0, split));
        const bool secondOk = j.feed(c.bytes.substr(split));
        EXPECT_TRUE(firstOk && secondOk);
        EXPECT_EQ(j.out(), c.answer);
        EXPECT_EQ(j.bodies.empty(), !c.reachesHandler);
        EXPECT_EQ(j.connection->keepAlive(), c.keptOpen);
        EXPECT_EQ(j.heads.size(), 1u);
    }
}

TEST(HostConnectionLimitsTest, ARouteWithoutBodyRefusesOneAndNothingMoreIsParsed) {
    Judged j;
    j.maxBody = 0;
    ASSERT_TRUE(j.feed("PUT /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /b HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(j.out(), "[413 this request takes no body]");
    EXPECT_TRUE(j.bodies.empty());
    ASSERT_TRUE(j.feed("GET /c HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(j.heads.size(), 1u);

    Judged chunked;
    chunked.maxBody = 0;
    ASSERT_TRUE(chunked.feed("PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_EQ(chunked.out(), "[413 this request takes no body]");
}

TEST(HostConnectionLimitsTest, BodiesShareOneBudgetAndReturnItWhenDone) {
    BodyBudget budget(20);
    Judged a(&budget), b(&budget);
    a.maxBody = b.maxBody = 16;
    ASSERT_TRUE(a.feed("POST /a HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789"));
    EXPECT_EQ(budget.held(), 10u);
    // The second connection gets what is left and no more.
    ASSERT_TRUE(b.feed("POST /b HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef"));
    EXPECT_EQ(b.out(), "[503 too many request bodies at once]");
    EXPECT_TRUE(b.bodies.empty());
    EXPECT_EQ(budget.held(), 10u);
    ASSERT_TRUE(a.feed("abcdef"));
    EXPECT_EQ(a.bodies, std::vector<std::string>{"0123456789abcdef"});
    EXPECT_EQ(budget.held(), 0u);

    // A connection that goes away mid-body gives its share back.
    {
        Judged c(&budget);
        ASSERT_TRUE(c.feed("POST /c HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123"));
        EXPECT_EQ(budget.held(), 4u);
    }
    EXPECT_EQ(budget.held(), 0u);
}

TEST(HostConnectionLimitsTest, TimeoutsOfEachPhase) {
    const uint64_t t0 = 1000000;
    const uint64_t H = HostConnection::HEADER_TIMEOUT_MS, R = HostConnection::REQUEST_TIMEOUT_MS,
                   I = HostConnection::IDLE_TIMEOUT_MS;
    const struct {
        const char* label;
        std::vector<std::pair<uint64_t, std::string>> sends;  // at t0 + first
        uint64_t aliveUntil;                                  // from t0; expired one ms later
    } cases[] = {
        {"silent after the accept", {}, H},
        {"a trickle of header bytes does not extend the header time",
         {{1000, "GET / HT"}, {3000, "TP/1.1\r\n"}, {4900, "A: b\r\n"}}, H},
        {"headers complete, body still arriving",
         {{100, "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n"}, {20000, "abc"}}, R},
        {"answered, then idle", {{100, "GET / HTTP/1.1\r\n\r\n"}}, 100 + I},
        {"a second request's headers are timed from its first byte",
         {{100, "GET / HTTP/1.1\r\n\r\n"}, {50000, "GET /"}}, 50000 + H},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Judged j(nullptr, t0);
        for (const auto& s : c.sends) ASSERT_TRUE(j.feed(s.second, t0 + s.first));
        EXPECT_FALSE(j.connection->expired(t0 + c.aliveUntil));
        EXPECT_TRUE(j.connection->expired(t0 + c.aliveUntil + 1));
    }
    // Sending progress counts as activity for an answered connection.
    Judged slowReader(nullptr, t0);
    ASSERT_TRUE(slowReader.feed("GET / HTTP/1.1\r\n\r\n", t0));
    slowReader.connection->noteSent(t0 + I);
    EXPECT_FALSE(slowReader.connection->expired(t0 + 2 * I));
    EXPECT_TRUE(slowReader.connection->expired(t0 + 2 * I + 1));
}

}  // namespace
}  // namespace kv
