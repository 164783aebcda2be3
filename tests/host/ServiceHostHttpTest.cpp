/*
 * Feeds raw HTTP bytes straight into a HostConnection, with no socket behind it, and checks both
 * ends: the requests its handler is given and the text that gathers in its write buffer. One
 * helper answers each request at once with a running number; the other can put an answer off until
 * the test completes it. Nothing drains the write buffer here, so it keeps the answers in the
 * order they were given. Times are plain numbers passed in by the tests, so the idle timeout is
 * checked without waiting.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "host/HttpConnection.hpp"

namespace kv {
namespace {

// Copies, because the handler gets its request by reference. keepAlive is read while the handler
// runs, so it shows the connection's state for that request and not after the whole feed.
struct Seen {
    std::string method, url, body;
    std::map<std::string, std::string> headers;
    bool keepAlive;
};

// A connection whose handler records every request and answers with a
// numbered text, so the write buffer shows order and count.
struct Recorder {
    std::vector<Seen> seen;
    // The handler captures this, so a Recorder must stay where it was built. The connection is
    // declared after the list its handler fills and is therefore destroyed before it.
    HostConnection connection{HostConnectionKind::HttpServer, nullptr, InetAddress::fromString("127.0.0.1/1"),
                              [this](const HostConnection::Request& r) {
                                  seen.push_back({r.method, r.url, r.body, r.headers, r.connection.keepAlive()});
                                  // The size is taken after the push, so the first answer is
                                  // "<1>".
                                  return "<" + std::to_string(seen.size()) + ">";
                              }};
    bool feed(const std::string& bytes) { return connection.feed(bytes.data(), bytes.size()); }
};

TEST(ServiceHostHttpTest, RequestPiecesAndHeaderNames) {
    Recorder r;
    // Three body bytes follow the blank line, matching Content-Length. "Dup" and "dup" fall on the
    // same lowered name, and the later value wins.
    ASSERT_TRUE(r.feed("POST /network/1?x=y HTTP/1.1\r\nX-KV1-Auth: tok\r\nA^_Z: v1\r\nDup: one\r\n"
                       "dup: two\r\nContent-Length: 3\r\n\r\nabc"));
    ASSERT_EQ(r.seen.size(), 1u);
    const Seen& s = r.seen[0];
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.url, "/network/1?x=y");
    EXPECT_EQ(s.body, "abc");
    // 0x41..0x5E are raised by 32, so "^" becomes "~"; "_" (0x5F) stays.
    const std::map<std::string, std::string> want = {
        {"x-kv1-auth", "tok"}, {"a~_z", "v1"}, {"dup", "two"}, {"content-length", "3"}};
    EXPECT_EQ(s.headers, want);
    EXPECT_TRUE(s.keepAlive);
    EXPECT_EQ(r.connection.writeBuffer, "<1>");
}

TEST(ServiceHostHttpTest, AnySplitOfTheBytesGivesTheSameRequests) {
    // The closing request has to come last, since bytes after it would not be parsed.
    const std::string stream =
        "GET /status HTTP/1.1\r\nX-KV1-Auth: abc\r\nLong-Header-Name: some value here\r\n\r\n"
        "PUT /network/8056c2e21c000001 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
        "GET /peer HTTP/1.1\r\nConnection: close\r\n\r\n";
    // The stream fed in one piece is the reference for the split runs.
    Recorder whole;
    ASSERT_TRUE(whole.feed(stream));
    ASSERT_EQ(whole.seen.size(), 3u);
    EXPECT_FALSE(whole.seen[2].keepAlive);
    // A fixed seed makes each run cut the bytes at the same places, so a failing round can be
    // repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Recorder split;
        size_t at = 0;
        while (at < stream.size()) {
            // Pieces are 1 to 9 bytes, the last one cut to what is left. The 16 letters of
            // "Long-Header-Name" can never fit in one piece, so a header name is joined from parts
            // in each round.
            const size_t n = std::min(stream.size() - at, size_t(rng() % 9 + 1));
            ASSERT_TRUE(split.feed(stream.substr(at, n)));
            at += n;
        }
        ASSERT_EQ(split.seen.size(), whole.seen.size());
        for (size_t i = 0; i < whole.seen.size(); ++i) {
            EXPECT_EQ(split.seen[i].url, whole.seen[i].url);
            EXPECT_EQ(split.seen[i].headers, whole.seen[i].headers);
            EXPECT_EQ(split.seen[i].body, whole.seen[i].body);
        }
        EXPECT_EQ(split.connection.writeBuffer, "<1><2><3>");
    }
}

TEST(ServiceHostHttpTest, NothingIsParsedAfterARequestThatClosesTheConnection) {
    Recorder r;
    // "/b" comes in the same read as the closing request and "/c" in a later one. Both are dropped
    // without an error, so feed still returns true.
    ASSERT_TRUE(r.feed("GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(r.feed("GET /c HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_FALSE(r.connection.keepAlive());
    EXPECT_EQ(r.connection.writeBuffer, "<1>");

    // HTTP/1.0 closes by default, so no Connection header is needed here.
    Recorder old;
    ASSERT_TRUE(old.feed("GET /a HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(old.seen.size(), 1u);
    EXPECT_FALSE(old.seen[0].keepAlive);
}

// A false return from feed is the sign that the connection must end. The upgrade row is
// well-formed HTTP and is refused all the same.
TEST(ServiceHostHttpTest, BadInputEndsTheConnection) {
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"not HTTP", "\x01\x02\x03 garbage\r\n\r\n"},
        {"bad version", "GET / HTTP/9.x\r\n\r\n"},
        {"upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder r;
        EXPECT_FALSE(r.feed(c.bytes));
    }
}

TEST(ServiceHostHttpTest, MessageSizeLimitCountsUrlHeadersAndBody) {
    const uint64_t limit = HostConnection::MAX_MESSAGE_BYTES;
    // URL "/" (1) + header name (14) + value (length digits) + body: exactly
    // at the limit passes, one byte more fails.
    for (uint64_t extra : {0ULL, 1ULL}) {
        SCOPED_TRACE(extra);
        Recorder r;
        // The body length is part of the header, so its own digits count towards the limit. The 8
        // is assumed here and checked two lines below.
        const uint64_t bodyLen = limit - 1 - 14 - 8 + extra;  // "67108842".size() == 8
        const std::string head = "PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(bodyLen) + "\r\n\r\n";
        ASSERT_EQ(std::to_string(bodyLen).size(), 8u);
        bool ok = r.feed(head);
        const std::string piece(1 << 20, 'b');
        uint64_t sent = 0;
        // Stops at the first refusal, as nothing may be fed after feed has returned false. The
        // test leaves open whether the extra byte is refused at the headers or during the body.
        while (ok && sent < bodyLen) {
            const size_t n = size_t(std::min<uint64_t>(piece.size(), bodyLen - sent));
            ok = r.connection.feed(piece.data(), n);
            sent += n;
        }
        EXPECT_EQ(ok, extra == 0);
        EXPECT_EQ(r.seen.size(), extra == 0 ? 1u : 0u);
    }
}

TEST(ServiceHostHttpTest, AnswersPilingUpUnreadEndTheConnection) {
    Recorder r;
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "GET /x HTTP/1.1\r\n\r\n";
    bool ok = true;
    // Each answer here is a few bytes; grow the buffer past the bound directly.
    r.connection.writeBuffer.assign(HostConnection::MAX_PENDING_BYTES, 'q');
    ok = r.feed(many);
    EXPECT_FALSE(ok);
}

// A connection whose handler defers the answer to every request for
// /later and answers the others at once, as the host does with changes
// that wait for a commit.
struct Deferring {
    std::vector<std::string> urls;  // requests in the order they were handed over
    HostConnection connection{HostConnectionKind::HttpServer, nullptr, InetAddress::fromString("127.0.0.1/1"),
                              [this](const HostConnection::Request& r) {
                                  urls.push_back(r.url);
                                  // Compares the first six characters, so "/later", "/later/1" and
                                  // "/later/2" are deferred, while the shorter "/a" is simply
                                  // unequal.
                                  if (r.url.compare(0, 6, "/later") != 0) return "<" + r.url + ">";
                                  r.connection.deferAnswer();
                                  // After deferAnswer the returned text is no answer: the write
                                  // buffer stays empty until completeAnswer.
                                  return std::string();
                              }};
    bool feed(const std::string& bytes, uint64_t now = 0) { return connection.feed(bytes.data(), bytes.size(), now); }
};

std::string get(const std::string& url, bool close = false) {
    return "GET " + url + " HTTP/1.1\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

TEST(ServiceHostHttpTest, ADeferredAnswerHoldsTheRequestsAfterItAndKeepsTheOrder) {
    // Requests after a deferred one arrive in the same read as it, or while
    // it waits; either way none is handed over before the answer, and the
    // answers leave in request order.
    struct Case {
        const char* label;
        std::vector<std::string> reads;  // all before the first answer
    } cases[] = {
        {"one read", {get("/later/1") + get("/a") + get("/later/2") + get("/b")}},
        {"read by read", {get("/later/1"), get("/a"), get("/later/2"), get("/b")}},
        {"cut inside a request", {get("/later/1") + "GET /a HT", "TP/1.1\r\n\r\n" + get("/later/2") + get("/b")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Deferring d;
        for (const std::string& bytes : c.reads) ASSERT_TRUE(d.feed(bytes));
        EXPECT_EQ(d.urls, std::vector<std::string>({"/later/1"}));
        EXPECT_TRUE(d.connection.awaitingAnswer());
        EXPECT_EQ(d.connection.writeBuffer, "");
        // Whoever deferred the answer bounds the wait, not the idle timeout.
        EXPECT_FALSE(d.connection.expired(HostConnection::IDLE_TIMEOUT_MS * 10));
        // Completing the answer also works through the held input: "/a" is answered at once, then
        // "/later/2" defers again and stops the run, so "/b" stays held.
        ASSERT_TRUE(d.connection.completeAnswer("[1]", 5));
        EXPECT_EQ(d.urls, std::vector<std::string>({"/later/1", "/a", "/later/2"}));
        EXPECT_EQ(d.connection.writeBuffer, "[1]</a>");
        // Arrives while the second answer is awaited, so it queues behind "/b".
        ASSERT_TRUE(d.feed(get("/c"), 6));
        ASSERT_TRUE(d.connection.completeAnswer("[2]", 7));
        EXPECT_EQ(d.urls, std::vector<std::string>({"/later/1", "/a", "/later/2", "/b", "/c"}));
        EXPECT_EQ(d.connection.writeBuffer, "[1]</a>[2]</b></c>");
        EXPECT_FALSE(d.connection.awaitingAnswer());
        // The idle time counts from the completed answer at 7, not from the first feed at 0.
        EXPECT_TRUE(d.connection.expired(7 + HostConnection::IDLE_TIMEOUT_MS + 1));
    }
}

TEST(ServiceHostHttpTest, ADeferredAnswerThatClosesOrInputPastTheBoundEndsTheConnection) {
    Deferring closing;
    // The close takes effect once the deferred answer is given; "/a", held behind it, is then
    // never handed over.
    ASSERT_TRUE(closing.feed(get("/later", true) + get("/a")));
    ASSERT_TRUE(closing.connection.completeAnswer("[1]", 1));
    EXPECT_FALSE(closing.connection.keepAlive());
    EXPECT_EQ(closing.urls, std::vector<std::string>({"/later"}));
    EXPECT_EQ(closing.connection.writeBuffer, "[1]");

    Deferring flooding;
    ASSERT_TRUE(flooding.feed(get("/later")));
    // While an answer is awaited the input is held unparsed, so a run of "x" is accepted although
    // it is no HTTP. Four quarters fill the bound, and the next byte goes past it.
    const std::string piece(HostConnection::MAX_HELD_INPUT_BYTES / 4, 'x');
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(flooding.feed(piece)) << i;
    EXPECT_FALSE(flooding.feed("x"));
}

}  // namespace
}  // namespace kv
