// Servers that restart on their port at once and clients that make many
// short connections in a row, through a real pair of user-space ports: the
// connections left waiting out TIME_WAIT must neither stop the restarted
// server's bind nor pile up in what the ports and the service hold.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "netcon/InterceptHarness.hpp"
#include "netcon/RpcClientBudget.hpp"
#include "netcon/client/kvnc_client.h"
#include "tests/netcon/PortPair.hpp"
#include "tests/support/OpenDescriptors.hpp"

namespace {

constexpr int SERVER_DEADLINE_S = 120;
constexpr int REFUSED_RETRIES = 500;  // 10 ms apart: the gap while the server restarts

class PortReuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        python_ = kvtest::findProgram("python3");
        if (python_.empty()) GTEST_SKIP() << "python3 is not installed (scripts/bootstrap.sh installs it)";
    }

    // One short connection from A to B's port: a line out, the answer back.
    // The client then closes at once, or first reads the server's end of
    // stream. The answer, or what failed; no read waits longer than 10 s.
    std::string exchange(uint16_t port, bool waitForTheEnd) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, pair_.ipB().c_str(), &to.sin_addr);
        int fd = -1;
        for (int i = 0; i < REFUSED_RETRIES && fd < 0; ++i) {
            fd = kvnc_connect(pair_.nwidA(), &to, 5000);
            if (fd < 0 && errno != ECONNREFUSED) return std::string("connect: ") + std::strerror(errno);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0) return "connect: refused throughout the restart";
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::string answer;
        if (::send(fd, "hello\n", 6, MSG_NOSIGNAL) == 6) {
            char c;
            while (answer.empty() || answer.back() != '\n') {
                if (::recv(fd, &c, 1, 0) != 1) break;
                answer += c;
            }
            if (waitForTheEnd && ::recv(fd, &c, 1, 0) != 0) answer += " and no end of stream";
        }
        kvnc_close(fd);
        return answer;
    }

    // Everything both ports and the service held for the programs is given
    // back once the connections have ended (within a few seconds).
    void expectNothingHeld(size_t descriptorsBefore) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto held = [&] {
            return pair_.a().connectionCount() + pair_.b().connectionCount() + pair_.a().rpcSocketCount() +
                   pair_.b().rpcSocketCount() + kv::RpcClientBudget::held(::geteuid());
        };
        while (held() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(pair_.a().connectionCount(), 0u);
        EXPECT_EQ(pair_.b().connectionCount(), 0u);
        EXPECT_EQ(pair_.a().rpcSocketCount(), 0u);
        EXPECT_EQ(pair_.b().rpcSocketCount(), 0u);
        EXPECT_EQ(kv::RpcClientBudget::held(::geteuid()), 0u);
        EXPECT_LE(kv::testsupport::openDescriptorCount(), descriptorsBefore);
    }

    kv::test::PortPair pair_;
    std::string python_;
};

// Either end closing first, a few hundred connections over restarts of the
// server, and a restart while a connection of the old server is still open
// (Linux lets such a bind through with SO_REUSEADDR, and servers count on it).
TEST_F(PortReuseTest, ServerRestartsOnItsPortAtOnceAndShortConnectionsLeaveNothingBehind) {
    const struct {
        const char* closer;
        int rounds, perRound;
        uint16_t port;
    } rows[] = {
        {"server", 5, 60, 7201},
        {"client", 5, 60, 7202},
        {"held", 3, 4, 7203},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("first to close: ") + row.closer);
        const size_t before = kv::testsupport::openDescriptorCount();
        {
            kvtest::PreloadedChild server(
                pair_.nwidB(),
                {python_, std::string(KV_SOURCE_DIR) + "/tests/netcon/programs/restart_server.py", pair_.ipB(),
                 std::to_string(row.port), std::to_string(row.rounds), std::to_string(row.perRound), row.closer},
                {"KELVORIN_INTERCEPT_RANGES=" + pair_.ipB() + "/24"});
            int wrong = 0;
            for (int r = 0; r < row.rounds && wrong < 3; ++r) {
                for (int i = 0; i < row.perRound && wrong < 3; ++i) {
                    const std::string answer = exchange(row.port, std::string(row.closer) == "server");
                    const std::string want = std::to_string(r) + " " + std::to_string(i) + "\n";
                    if (answer != want) {
                        ADD_FAILURE() << "round " << r << " connection " << i << ": " << answer;
                        ++wrong;
                    }
                }
            }
            const kvtest::ChildResult done = server.wait(wrong ? 1 : SERVER_DEADLINE_S);
            EXPECT_TRUE(done.exitedWith(0)) << done.output;
        }
        expectNothingHeld(before);
    }
}

}  // namespace
