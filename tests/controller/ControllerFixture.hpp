#ifndef KV_TESTS_CONTROLLER_CONTROLLERFIXTURE_HPP
#define KV_TESTS_CONTROLLER_CONTROLLERFIXTURE_HPP

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "controller/NetworkController.hpp"
#include "core/Identity.hpp"
#include "sim/harness/SimIdentities.hpp"
#include "wire/NetworkConfig.hpp"

namespace kv {
namespace controllertest {

constexpr uint64_t T0 = 1797724800000ULL;  // 2026-12-20 00:00 UTC

// The simulator's pool (this program links it for its scenarios), filled
// once per process in parallel: 0 is the controller.
inline const Identity& identity(unsigned i) {
    static const std::vector<Identity> pool = [] {
        std::vector<Identity> ids;
        sim::preparePoolIdentities(5);
        for (unsigned k = 0; k < 5; ++k) ids.push_back(sim::poolIdentity(k));
        return ids;
    }();
    return pool.at(i);
}
inline uint64_t addressOf(unsigned i) { return identity(i).address().toInt(); }
inline Identity publicOf(unsigned i) { return Identity(identity(i).toString(false)); }

// Each test gets its own directory and a controller on a database in it,
// with a clock the test moves.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv-controller-test-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir_ = pattern;
        open();
    }
    void TearDown() override {
        ctl_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dbPath() const { return dir_ + "/controller.db"; }
    void open() {
        ctl_.reset();
        ctl_.reset(new NetworkController(identity(0), dbPath(), [this] { return now_.load(); }));
    }
    NetworkController& ctl() { return *ctl_; }

    // A member's request as the engine passes it on.
    int ask(unsigned member, uint64_t nwid, Dictionary& out, const InetAddress& from = InetAddress()) {
        return ctl_->answerConfigRequest(from, identity(0), publicOf(member), nwid, Dictionary(), out);
    }
    // The configuration member gets, parsed by the member side; null when
    // refused.
    RefPtr<NetworkConfig> configFor(unsigned member, uint64_t nwid) {
        Dictionary out;
        if (ask(member, nwid, out) != LOCAL_CONTROLLER_OK) return RefPtr<NetworkConfig>();
        return NetworkConfig::fromDictionary(out);
    }
    // Ahead of the member's first request, as most tests do.
    MemberInfo authorize(uint64_t nwid, unsigned member, bool on = true) {
        MemberChange c;
        c.hasAuthorized = true;
        c.authorized = on;
        c.allowNew = true;
        return ctl_->changeMember(nwid, addressOf(member), c);
    }
    NetworkInfo privateNetwork(const std::vector<std::string>& pools = {"10.9.0.0/24"}) {
        NetworkSettings s;
        s.name = "office";
        s.ipPools = pools;
        return ctl_->createNetwork(s);
    }

    // Atomic: the routes thread reads the clock while a test moves it.
    std::atomic<uint64_t> now_{T0};
    std::string dir_;
    std::unique_ptr<NetworkController> ctl_;
};

}  // namespace controllertest
}  // namespace kv

#endif
