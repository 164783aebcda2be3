// The service's side of the fallback tunnel against a relay that is a bare
// loopback listener: what a relay that stops reading can make the service
// hold, and that a second tunnel replaces the first.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/Utils.hpp"
#include "host/HttpConnection.hpp"
#include "host/ServiceHost.hpp"
#include "host/TcpTunnel.hpp"

namespace kv {

struct ServiceHostTunnelAccess {
    // As after a minute of sends to global addresses with nothing back.
    static void silenceUdp(ServiceHost& h) {
        const uint64_t t = now();
        h.lastWake_.store(t - 120000);
        h.lastGlobalSend_.store(t - 10000);
    }
    static bool relayResolved(ServiceHost& h) { return h.relayResolver_ && !h.relayResolver_->addresses().empty(); }
    static bool send(ServiceHost& h, const InetAddress& to, const std::string& packet) {
        return h.tunnelDatagram(to, packet.data(), unsigned(packet.size()));
    }
    static size_t pending(ServiceHost& h) {
        Mutex::Lock l(h.tunnelLock_);
        HostConnection* c = h.tunnel_.load();
        if (!c) return 0;
        Mutex::Lock w(c->writeLock);
        return c->writeBuffer.size();
    }
    static void connectAgain(ServiceHost& h, const InetAddress& relay) { h.requestTunnelWork(false, &relay); }
};

namespace {

using Access = ServiceHostTunnelAccess;

bool eventually(const std::function<bool()>& f, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True when the peer closed fd within ms; reads and discards what came first.
bool closedWithin(int fd, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) != 1) return false;
        char buf[65536];
        if (::recv(fd, buf, sizeof(buf), 0) <= 0) return true;
    }
}

class ServiceHostTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/kv-tunnel-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        home_ = name;
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const InetAddress at = InetAddress::fromIpString("127.0.0.1", 0);
        ASSERT_EQ(::bind(listener_, at.asSockaddr(), at.sockaddrLength()), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
        struct sockaddr_storage bound = {};
        socklen_t len = sizeof(bound);
        ::getsockname(listener_, reinterpret_cast<struct sockaddr*>(&bound), &len);
        relay_ = InetAddress(bound);
        ::setenv("KELVORIN_FALLBACK_RELAY", ("127.0.0.1:" + std::to_string(relay_.port())).c_str(), 1);
        host_.reset(ServiceHost::create(home_, 0));
        ::unsetenv("KELVORIN_FALLBACK_RELAY");
        thread_ = std::thread([this] { host_->run(); });
        ASSERT_TRUE(eventually([this] { return Access::relayResolved(*host_); })) << "the relay was not resolved";
    }
    void TearDown() override {
        if (host_) host_->terminate();
        if (thread_.joinable()) thread_.join();
        host_.reset();
        for (int fd : accepted_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    // The next connection to the relay, within 5 s; -1 if none.
    int acceptTunnel() {
        struct pollfd p = {listener_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return -1;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) accepted_.push_back(fd);
        return fd;
    }
    // A global send after a minute of silence opens the tunnel.
    int openTunnel() {
        Access::silenceUdp(*host_);
        EXPECT_FALSE(Access::send(*host_, node_, std::string(100, 'o')));
        const int fd = acceptTunnel();
        EXPECT_TRUE(eventually([this] { return host_->tcpFallbackActive(); }));
        return fd;
    }

    const InetAddress node_ = InetAddress::fromIpString("192.0.2.1", 9993);
    std::string home_;
    int listener_ = -1;
    InetAddress relay_;
    std::vector<int> accepted_;
    std::unique_ptr<ServiceHost> host_;
    std::thread thread_;
};

TEST_F(ServiceHostTunnelTest, ARelayThatStopsReadingMakesTheServiceHoldNoMoreThanTheBound) {
    ASSERT_GE(openTunnel(), 0);
    // The relay never reads: far more than its and our kernel buffers and
    // the bound together; bounded.
    const std::string packet(1400, 'p');
    unsigned refused = 0;
    for (unsigned i = 0; i < 40000 && refused < 100; ++i) {
        if (!Access::send(*host_, node_, packet)) ++refused;
        if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(refused, 0u);
    EXPECT_LE(Access::pending(*host_), TUNNEL_MAX_PENDING_BYTES + packet.size() + 12);
    EXPECT_TRUE(host_->tcpFallbackActive()) << "the tunnel stays";
}

TEST_F(ServiceHostTunnelTest, ASecondTunnelReplacesTheFirst) {
    const int first = openTunnel();
    ASSERT_GE(first, 0);
    Access::connectAgain(*host_, relay_);
    const int second = acceptTunnel();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(closedWithin(first, 2000)) << "the first tunnel was kept";
    EXPECT_FALSE(closedWithin(second, 200));
    EXPECT_TRUE(host_->tcpFallbackActive());
}

}  // namespace
}  // namespace kv
