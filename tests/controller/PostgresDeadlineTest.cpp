// A PostgreSQL server that stops answering (its processes stopped with
// SIGSTOP, as a hung server or a network black hole leaves a client) must
// not hold up the controller: every wait on it ends by its deadline, or
// sooner when the owner is stopping, and once the server goes on the next
// statement works again on a new session.
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/ControllerLease.hpp"
#include "controller/ControllerStore.hpp"
#include "controller/ControllerWriter.hpp"
#include "controller/PostgresDatabase.hpp"
#include "tests/controller/PostgresCluster.hpp"

namespace kv {
namespace controllertest {
namespace {

// Processes of the test's own server, stopped until resume() or the end of
// the scope.
class Stopped {
public:
    explicit Stopped(std::vector<int> pids) : pids_(std::move(pids)) {
        for (int p : pids_) ::kill(p, SIGSTOP);
    }
    ~Stopped() { resume(); }
    void resume() {
        for (int p : pids_) ::kill(p, SIGCONT);
        pids_.clear();
    }

private:
    std::vector<int> pids_;
};

// Far beyond every deadline below: reaching it means a wait had none.
constexpr uint64_t HUNG_MS = 15000;

// Runs f on a thread; "HUNG" when it did not end within ms (the server is
// then resumed, which lets the wait end).
template <typename F>
std::string endsWithin(Stopped& stopped, F&& f, uint64_t ms = HUNG_MS) {
    std::future<std::string> done = std::async(std::launch::async, std::forward<F>(f));
    if (done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready) return done.get();
    stopped.resume();
    done.wait();
    return "HUNG";
}

class PostgresDeadlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        cluster_ = PostgresCluster::get(why);
        if (!cluster_) GTEST_SKIP() << "deadlines not tested: " << why;
        location_ = cluster_->freshDatabase();
        conninfo_ = location_.substr(location_.find(':') + 1);
    }
    static int backendOf(PostgresDatabase& db) {
        Statement q(db, "SELECT pg_backend_pid()");
        return q.step() ? int(q.column(0)) : 0;
    }
    // The message of the DatabaseError f throws ("" when none).
    template <typename F>
    static std::string failureOf(F&& f) {
        try {
            f();
        } catch (const DatabaseError& e) {
            return e.what();
        }
        return "";
    }

    PostgresCluster* cluster_ = nullptr;
    std::string location_, conninfo_;
};

TEST_F(PostgresDeadlineTest, AWaitOnAStoppedServerEndsAndTheNextStatementWorksOnceItGoesOn) {
    struct Case {
        const char* what;
        bool wholeServer;       // else only the session's own process
        bool connect;           // a new session, else a statement on db
        uint64_t roundTripMs;   // the statement's own deadline
        bool ownerGivesUp;      // another thread cuts the wait short
        const char* expected;
    };
    const Case cases[] = {
        {"a statement on a stopped session", false, false, 300, false, "did not answer in time"},
        {"a long wait cut short by a stopping owner", false, false, 600000, true, "did not answer in time"},
        {"connecting to a stopped server", true, true, 300, false, "did not answer within 300 ms"},
        {"a statement that must open its session again", true, false, 300, false, "unreachable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PostgresDatabase db(conninfo_, c.roundTripMs, 300);
        const int backend = backendOf(db);
        ASSERT_GT(backend, 0);
        if (std::string(c.expected) == "unreachable") {
            // The session is lost first, so the statement has to connect.
            Stopped s({backend});
            const std::string lost = endsWithin(s, [&] { return failureOf([&] { Statement(db, "SELECT 1").run(); }); });
            EXPECT_NE(std::string::npos, lost.find("did not answer in time")) << lost;
        }
        Stopped stopped(c.wholeServer ? cluster_->serverPids() : std::vector<int>{backend});
        const std::string failure = endsWithin(stopped, [&] {
            if (c.ownerGivesUp) {
                std::thread cut([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    db.giveUpBy(steadyNowMs());
                });
                const std::string f = failureOf([&] { Statement(db, "SELECT 1").run(); });
                cut.join();
                return f;
            }
            if (c.connect) return failureOf([&] { PostgresDatabase again(conninfo_, c.roundTripMs, 300); });
            return failureOf([&] { Statement(db, "SELECT 1").run(); });
        });
        EXPECT_NE(std::string::npos, failure.find(c.expected)) << failure;
        stopped.resume();
        if (c.ownerGivesUp) continue;  // an owner that gave up is stopping
        int again = 0;
        EXPECT_EQ("", failureOf([&] { again = backendOf(db); })) << "no recovery once the server went on";
        // A new session was tried apart from db, which keeps its own.
        if (!c.connect) {
            EXPECT_NE(backend, again) << "the session that did not answer was kept";
        }
    }
}

// The writer's one last try when the service stops ends by its bound even
// with the server stopped, and what it could not write is reported.
TEST_F(PostgresDeadlineTest, TheWriterStopsInTimeOnAStoppedServerAndSaysWhatWasNotWritten) {
    std::unique_ptr<ControllerWriter> writer(
        new ControllerWriter(std::unique_ptr<ControllerStore>(new ControllerStore(location_))));
    EXPECT_EQ("", writer->change([](ControllerStore&) {}, nullptr));
    Stopped stopped(cluster_->serverPids());
    writer->note({1, 2}, [](ControllerStore& store) { Statement(store.database(), "SELECT 1").run(); });
    testing::internal::CaptureStderr();
    // Well under a round trip's own deadline: only the stop's bound ends it.
    static_assert(CONTROLLER_WRITER_STOP_MS + 3000 < POSTGRES_ROUND_TRIP_MS, "the bound below tells them apart");
    const std::string ended = endsWithin(
        stopped,
        [&] {
            writer.reset();
            return std::string("ended");
        },
        CONTROLLER_WRITER_STOP_MS + 3000);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ("ended", ended);
    EXPECT_NE(std::string::npos, log.find("controller stopping with 1 pending writes")) << log;
}

// Taking the lease, and stopping a holder, on a server that does not
// answer: both end in time, the holder counts as gone, and once the server
// goes on another takes the lease.
TEST_F(PostgresDeadlineTest, TheLeaseNeitherHangsTakingNorStoppingOnAStoppedServer) {
    std::unique_ptr<ControllerLease> holder(new ControllerLease(conninfo_, 0x0123456789ULL));
    ASSERT_TRUE(holder->tryTake());
    holder->keep();
    ControllerLease standby(conninfo_, 0x0123456789ULL);
    Stopped stopped(cluster_->serverPids());
    const std::string taking = endsWithin(stopped, [&] {
        return failureOf([&] { (void)standby.tryTake(); });
    });
    EXPECT_NE(std::string::npos, taking.find("did not answer")) << taking;
    std::this_thread::sleep_for(std::chrono::milliseconds(LEASE_VALID_MS));
    EXPECT_FALSE(holder->valid()) << "a holder that cannot reach the server still counts as one";
    EXPECT_EQ("ended", endsWithin(stopped, [&] {
                  holder.reset();
                  return std::string("ended");
              }));
    stopped.resume();
    bool taken = false;
    for (int i = 0; i < 50 && !taken; ++i) {
        const std::string failure = failureOf([&] { taken = standby.tryTake(); });
        if (!failure.empty()) taken = false;
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(taken) << "the lease of a holder that stopped was never free again";
}

}  // namespace
}  // namespace controllertest
}  // namespace kv
