// How a TCP stream through the port ends, as a program under the intercept
// library sees it: a peer's reset as ECONNRESET once and then the end of
// stream, a clean close as the end of stream only; and the port's bounded
// memory of such ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>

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
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"read", true, "ECONNRESET eof"},  {"recv", true, "ECONNRESET eof"},  {"recvfrom", true, "ECONNRESET eof"},
        {"recvmsg", true, "ECONNRESET eof"}, {"readv", true, "ECONNRESET eof"}, {"read", false, "eof eof"},
        {"recvmsg", false, "eof eof"},
    };
    uint16_t port = 7301;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.reset ? " reset" : " closed"));
        const int listener = kvnc_listen(pair_.nwidB(), port, 4);
        ASSERT_GE(listener, 0) << errno;
        kvtest::PreloadedChild client(
            pair_.nwidA(),
            {python_, std::string(KV_SOURCE_DIR) + "/tests/netcon/programs/stream_end.py", c.call, pair_.ipB(),
             std::to_string(port)},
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

}  // namespace
