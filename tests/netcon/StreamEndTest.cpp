// How a TCP stream through the port ends, as a program under the intercept
// library sees it: a peer's reset as ECONNRESET once and then the end of
// stream, a clean close as the end of stream only; and the port's bounded
// memory of such ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netcon/EndedConnections.hpp"
#include "netcon/InterceptHarness.hpp"
#include "netcon/client/kvnc_client.h"
#include "tests/netcon/PortPair.hpp"

namespace {

using kv::EndedConnections;

TEST(EndedConnectionsTest, KeepsTheLatestEndsForALimitedTime) {
    EndedConnections ended;
    const int64_t t0 = 1000000;
    const uid_t user = 1000;
    // One more than the bound: the oldest goes, the rest stay.
    for (int32_t name = 0; name <= int32_t(EndedConnections::MAX_REMEMBERED); ++name)
        ended.remember(user, name, name % 2 ? ECONNRESET : ETIMEDOUT, t0 + name);
    const int64_t now = t0 + int64_t(EndedConnections::MAX_REMEMBERED);
    EXPECT_EQ(ended.size(), EndedConnections::MAX_REMEMBERED);
    EXPECT_EQ(ended.endOf(user, 0, now), 0);
    EXPECT_EQ(ended.endOf(user, 1, now), ECONNRESET);
    EXPECT_EQ(ended.endOf(user, 2, now), ETIMEDOUT);
    EXPECT_EQ(ended.endOf(user + 1, 1, now), 0) << "another user's connection under the same name";

    struct Case {
        const char* what;
        int64_t askedAfterMs;
        int expected;
    };
    for (const Case& c : {Case{"just ended", 0, ECONNRESET}, Case{"at the limit", EndedConnections::KEEP_MS, ECONNRESET},
                          Case{"past the limit", EndedConnections::KEEP_MS + 1, 0}}) {
        EndedConnections one;
        one.remember(user, 7, ECONNRESET, t0);
        EXPECT_EQ(one.endOf(user, 7, t0 + c.askedAfterMs), c.expected) << c.what;
    }

    // Stale ends go as new ones come, whatever the count.
    EndedConnections aging;
    aging.remember(user, 1, ECONNRESET, t0);
    aging.remember(user, 2, ECONNRESET, t0 + EndedConnections::KEEP_MS + 1);
    EXPECT_EQ(aging.size(), 1u);

    // A name mapped again means another connection.
    ended.forget(user, 1);
    EXPECT_EQ(ended.endOf(user, 1, now), 0);
    ended.remember(user, 3, ECONNRESET, now);
    EXPECT_EQ(ended.endOf(user, 3, now), ECONNRESET) << "a name that ends again keeps its latest end";
}

class StreamEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        python_ = kvtest::findProgram("python3");
        if (python_.empty()) GTEST_SKIP() << "python3 is not installed (scripts/bootstrap.sh installs it)";
    }

    kv::test::PortPair pair_;
    std::string python_;
};

// The peer's port is restarted under the connection (it then answers the
// next segment with a reset), or the peer closes it.
TEST_F(StreamEndTest, ProgramSeesAResetOnceAndACleanCloseAsEndOfStream) {
    struct Case {
        const char* call;
        bool reset;
        bool shutFirst;  // the program ends its direction first: the port's connection is gone when it asks
        const char* expected;
    };
    // The clean ends come after the resets: a new connection under a name
    // that was reset must not inherit that end.
    const std::vector<Case> cases = {
        {"read", true, false, "ECONNRESET eof"},    {"recv", true, false, "ECONNRESET eof"},
        {"recvfrom", true, false, "ECONNRESET eof"}, {"recvmsg", true, false, "ECONNRESET eof"},
        {"readv", true, false, "ECONNRESET eof"},   {"read", false, false, "eof eof"},
        {"recvmsg", false, true, "eof eof"},
    };
    uint16_t port = 7301;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.reset ? " reset" : " closed"));
        const int listener = kvnc_listen(pair_.nwidB(), port, 4);
        ASSERT_GE(listener, 0) << errno;
        kvtest::PreloadedChild client(
            pair_.nwidA(),
            {python_, std::string(KV_SOURCE_DIR) + "/tests/netcon/programs/stream_end.py", c.call, pair_.ipB(),
             std::to_string(port), c.shutFirst ? "shut" : "send"},
            {"KELVORIN_INTERCEPT_RANGES=" + pair_.ipA() + "/24"});
        const int conn = kvnc_accept(listener, 15000);
        ASSERT_GE(conn, 0) << errno << " " << client.wait(0).output;
        if (c.reset) pair_.restartB();
        kvnc_close(conn);
        const kvtest::ChildResult r = client.wait(30);
        EXPECT_TRUE(r.exitedWith(0)) << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
        kvnc_close(listener);
        ++port;
    }
}

// A program on the client library asks kvnc_names once its read gave the
// end of the stream.
TEST_F(StreamEndTest, ClientLibraryTellsAResetFromACleanCloseByTheNames) {
    struct Case {
        bool reset;
        int expectedErrno;  // 0: the names are given
    };
    uint16_t port = 7331;
    for (const Case& c : {Case{true, ECONNRESET}, Case{false, 0}}) {
        SCOPED_TRACE(c.reset ? "reset" : "closed");
        const int listener = kvnc_listen(pair_.nwidB(), port, 4);
        ASSERT_GE(listener, 0) << errno;
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, pair_.ipB().c_str(), &to.sin_addr);
        const int fd = kvnc_connect(pair_.nwidA(), &to, 5000);
        ASSERT_GE(fd, 0) << errno;
        const int conn = kvnc_accept(listener, 5000);
        ASSERT_GE(conn, 0) << errno;
        if (c.reset) pair_.restartB();
        kvnc_close(conn);
        char byte = 'x';
        ssize_t n = -1;
        // The restarted port resets the connection at the next segment it
        // can answer (the first may wait for its neighbour's address): a
        // byte every 100 ms until the end shows, bounded. Once the port has
        // let the connection go a send fails; that is not the question.
        for (int i = 0; i < 50 && n != 0; ++i) {
            if (c.reset) (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
            struct pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) n = ::read(fd, &byte, 1);
        }
        ASSERT_EQ(n, 0);
        struct sockaddr_in local {}, peer {};
        socklen_t localLen = sizeof(local), peerLen = sizeof(peer);
        errno = 0;
        const int r = kvnc_names(fd, reinterpret_cast<sockaddr*>(&local), &localLen, reinterpret_cast<sockaddr*>(&peer),
                                 &peerLen);
        EXPECT_EQ(r, c.expectedErrno ? -1 : 0);
        EXPECT_EQ(r < 0 ? errno : 0, c.expectedErrno);
        kvnc_close(fd);
        kvnc_close(listener);
        ++port;
    }
}

}  // namespace
