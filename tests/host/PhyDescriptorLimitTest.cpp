/*
 * Checks how the socket loop behaves when accept fails because the process has no descriptors
 * left. The test connects a client first, then uses up the descriptors and polls until the client
 * sees its connection end. Once the limit is restored, a second client must be accepted as usual.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/Phy.hpp"

namespace kv {
namespace {

// Counts accepted TCP connections and ignores the other events.
struct Quiet {
    unsigned accepts = 0;
    void phyOnDatagram(PhySocket*, void**, const struct sockaddr*, void*, unsigned long) {}
    void phyOnTcpConnect(PhySocket*, void**, bool) {}
    void phyOnTcpAccept(PhySocket*, void**, PhySocket*, void**, const struct sockaddr*) { ++accepts; }
    void phyOnTcpClose(PhySocket*, void**) {}
    void phyOnTcpData(PhySocket*, void**, void*, unsigned long) {}
    void phyOnTcpWritable(PhySocket*, void**) {}
    void phyOnFileDescriptorActivity(PhySocket*, void**, bool, bool) {}
    void phyOnUnixAccept(PhySocket*, void**, PhySocket*, void**) {}
    void phyOnUnixClose(PhySocket*, void**) {}
    void phyOnUnixData(PhySocket*, void**, void*, unsigned long) {}
};

// Lowers the descriptor limit to what is open now and fills the gap, so the
// next descriptor the process asks for fails with EMFILE; undone on exit.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // open returns the lowest free number. If that is 12, the limit becomes 20, numbers 12 to
        // 19 can still be filled, and the next open fails.
        int highest = ::open("/dev/null", O_RDONLY);
        ::close(highest);
        struct rlimit low = saved_;
        low.rlim_cur = rlim_t(highest) + 8;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (int i = 0; ok_ && i < 64; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
        // Confirms that the failure really is EMFILE, so that the test does not run under some
        // other error.
        ok_ = ok_ && ::open("/dev/null", O_RDONLY) < 0 && errno == EMFILE;
    }
    ~DescriptorsExhausted() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }

private:
    struct rlimit saved_;
    std::vector<int> fillers_;
    bool ok_ = false;
};

// An orderly close reads as 0 and a reset as ECONNRESET. With nothing to read, recv fails with
// another error and the connection counts as open.
bool closedByPeer(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(PhyDescriptorLimitTest, AListenerOutOfDescriptorsRefusesTheConnectionInsteadOfSpinning) {
    Quiet handler;
    Phy<Quiet*> phy(&handler, false, false);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    PhySocket* listener = phy.openTcpListener(reinterpret_cast<sockaddr*>(&a), nullptr);
    ASSERT_NE(listener, nullptr);
    socklen_t len = sizeof(a);
    // The address asked for port 0. This call fills in the port the kernel chose, and both clients
    // connect to it.
    ASSERT_EQ(::getsockname(listener->descriptor, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    // The kernel completes the handshake from the listen backlog, so connect succeeds before the
    // loop has accepted anything. The client's socket must also exist before the descriptors run
    // out.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

    bool refused = false;
    {
        DescriptorsExhausted exhausted;
        if (!exhausted.ok()) {
            ::close(client);
            GTEST_SKIP() << "cannot lower the descriptor limit here";
        }
        // Each pass must take the pending connection off the listener; a
        // loop that only fails to accept leaves it pending for ever.
        for (int pass = 0; pass < 20 && !refused; ++pass) {
            phy.poll(20);
            refused = closedByPeer(client);
        }
    }
    EXPECT_TRUE(refused);
    // The refused connection must not reach the handler, which also lets the count below start
    // from zero.
    EXPECT_EQ(handler.accepts, 0u);

    // With descriptors back, the listener accepts again.
    const int second = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(second, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    for (int pass = 0; pass < 20 && handler.accepts == 0; ++pass) phy.poll(20);
    EXPECT_EQ(handler.accepts, 1u);
    ::close(second);
    ::close(client);
}

}  // namespace
}  // namespace kv
