// The service host's side of ports: the groups a port reports reach the
// engine through the periodic multicast scan, and a joined network gets its
// port from the factory.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "cli/HttpClient.hpp"
#include "host/OsUtils.hpp"
#include "host/ServiceHost.hpp"

namespace kv {
namespace {

// Group address and additional value that the port reports together; the test later looks for them
// printed as 01:00:5e:0a:0b:0c and 0a0b0c0d.
constexpr uint64_t GROUP_MAC = 0x01005e0a0b0cULL;
constexpr uint32_t GROUP_ADI = 0x0a0b0c0d;

// Reports one group on its first scan and nothing after.
struct GroupPort : HostPort {
    // Static because the factory is a plain function with no instance to count on, and atomic
    // because it may run on another thread than the test's.
    static std::atomic<int> made;
    bool reported = false;
    void put(uint64_t, uint64_t, unsigned, const void*, unsigned) override {}
    void setPortEnabled(bool) override {}
    bool assignAddress(const InetAddress&) override { return true; }
    bool unassignAddress(const InetAddress&) override { return true; }
    void collectMulticastChanges(std::vector<MulticastGroup>& added, std::vector<MulticastGroup>&) override {
        // A single report has to be enough: later scans add nothing, so the subscription must hold
        // without being repeated.
        if (!reported) added.emplace_back(MacAddress(GROUP_MAC), GROUP_ADI);
        reported = true;
    }
    std::string name() const override { return "kvgroup"; }
    static HostPort* factory(const std::string&, uint64_t, unsigned, uint64_t, PortFrameHandler, void*) {
        ++made;
        return new GroupPort;
    }
};
std::atomic<int> GroupPort::made{0};

TEST(ServiceHostPortTest, GroupsAPortReportsBecomeSubscriptionsOfItsNetwork) {
    char name[] = "/tmp/kv-hostport-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string home = name;
    ::mkdir((home + "/networks.d").c_str(), 0755);
    // The file name carries the network id. The test never asks for a join, so this empty file is
    // what brings the network, and with it the port, into being.
    std::ofstream(home + "/networks.d/8056c2e21c000001.conf") << "";
    // Set before the host exists, so that no network can get its port from elsewhere.
    ServiceHost::setPortFactory(&GroupPort::factory);
    std::unique_ptr<ServiceHost> host(ServiceHost::create(home, 0));
    std::thread runner([&] { host->run(); });

    std::string token, body;
    bool subscribed = false;
    // The scan runs every 5 s; allow two.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    while (!subscribed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The token file may not be there yet. Until it can be read, requests go out with an empty
        // token, and a reply other than 200 just leads to another round.
        if (token.empty()) OsUtils::readFile(home + "/authtoken.secret", token);
        std::map<std::string, std::string> headers{{"X-KV1-Auth", token}}, responseHeaders;
        body.clear();
        if (HttpClient::request("GET", 1 << 20, 2000, InetAddress::fromIpString("127.0.0.1", host->port()),
                                "/network", headers, nullptr, 0, responseHeaders, body) != 200)
            continue;
        // The slash is matched in its JSON-escaped form, a backslash followed by the slash.
        subscribed = body.find("\"01:00:5e:0a:0b:0c\\/0a0b0c0d\"") != std::string::npos;
    }
    // Order matters: terminate() lets run() return, join() waits for that, and then the host may
    // be destroyed. The expectations come last, so a failure cannot skip this cleanup.
    host->terminate();
    runner.join();
    host.reset();
    ServiceHost::setPortFactory(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    EXPECT_EQ(GroupPort::made.load(), 1);
    EXPECT_TRUE(subscribed) << body;
}

// Each network's port holds descriptors for its programs: a service started
// with the usual soft limit (1,024 or less) takes what the system allows it.
TEST(ServiceHostPortTest, ServiceRaisesItsDescriptorLimitToTheHardLimit) {
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
    struct rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    char name[] = "/tmp/kv-hostlimit-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    std::unique_ptr<ServiceHost> host(ServiceHost::create(name, 0));
    struct rlimit now;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    host.reset();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    std::error_code ec;
    std::filesystem::remove_all(name, ec);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

}  // namespace
}  // namespace kv
