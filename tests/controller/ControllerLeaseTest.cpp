// The controller lease on a throw-away PostgreSQL server: one holder at a
// time, taken again by its holder after the server restarted, and given up
// in time when someone else took it meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "PostgresCluster.hpp"
#include "controller/ControllerLease.hpp"
#include "controller/PostgresDatabase.hpp"

namespace kv {
namespace controllertest {
namespace {

constexpr uint64_t ADDRESS = 0x0123456789ULL;

class ControllerLeaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        cluster_ = PostgresCluster::get(why);
        if (!cluster_) GTEST_SKIP() << "lease not tested: " << why;
        const std::string location = cluster_->freshDatabase();
        conninfo_ = location.substr(location.find(':') + 1);
    }
    // Polls cond every 20 ms for at most ms.
    template <typename F>
    static bool within(uint64_t ms, F&& cond) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    PostgresCluster* cluster_ = nullptr;
    std::string conninfo_;
};

TEST_F(ControllerLeaseTest, OneHolderAtATimeAndTheNextTakesItOnceTheFirstGoes) {
    std::unique_ptr<ControllerLease> first(new ControllerLease(conninfo_, ADDRESS));
    ControllerLease second(conninfo_, ADDRESS);
    ControllerLease otherAddress(conninfo_, ADDRESS + 1);
    ASSERT_TRUE(first->tryTake());
    EXPECT_TRUE(first->tryTake()) << "taken before";
    EXPECT_FALSE(second.tryTake());
    EXPECT_TRUE(otherAddress.tryTake()) << "one lease per address";
    first->keep();
    EXPECT_TRUE(first->valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(LEASE_VALID_MS + 200));
    EXPECT_TRUE(first->valid()) << "kept past one validity window";
    EXPECT_FALSE(second.tryTake());
    first.reset();
    EXPECT_TRUE(within(2000, [&] { return second.tryTake(); })) << "the lease outlived its holder";
}

TEST_F(ControllerLeaseTest, TheHolderTakesTheLeaseAgainAfterTheServerRestarted) {
    ControllerLease holder(conninfo_, ADDRESS);
    ASSERT_TRUE(holder.tryTake());
    holder.keep();
    ASSERT_TRUE(cluster_->restart());
    EXPECT_TRUE(within(LEASE_VALID_MS, [&] { return holder.retakes() == 1; })) << "not taken again in time";
    EXPECT_TRUE(holder.valid());
    ControllerLease other(conninfo_, ADDRESS);
    EXPECT_FALSE(other.tryTake()) << "taken again, yet another got it too";
}

// The holder's session ends and another session takes the lock before the
// holder can: the holder must count as gone before that other one may serve.
TEST_F(ControllerLeaseTest, AHolderWhoseLockWasTakenStopsBeforeTheTakerServes) {
    ControllerLease holder(conninfo_, ADDRESS);
    ASSERT_TRUE(holder.tryTake());
    holder.keep();
    PostgresDatabase taker(conninfo_);
    uint64_t key;
    {
        Statement q(taker, "SELECT (CAST(classid AS BIGINT) << 32) | CAST(objid AS BIGINT) FROM pg_locks "
                           "WHERE locktype = 'advisory'");
        ASSERT_TRUE(q.step());
        key = q.column(0);
    }
    Statement(taker, "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory'").run();
    // Waits for the ended session to let the lock go.
    Statement(taker, "SELECT pg_advisory_lock(CAST(?1 AS BIGINT))").bind(1, key).run();
    const auto taken = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(taken + std::chrono::milliseconds(LEASE_TAKE_GRACE_MS));
    EXPECT_FALSE(holder.valid()) << "the holder still counted as such when the taker would serve";
    EXPECT_EQ(0u, holder.retakes());
    std::this_thread::sleep_for(std::chrono::milliseconds(LEASE_CHECK_MS + 200));
    EXPECT_FALSE(holder.valid()) << "the holder took a lease that another holds";
}

}  // namespace
}  // namespace controllertest
}  // namespace kv
