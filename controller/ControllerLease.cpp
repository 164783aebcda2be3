#include "controller/ControllerLease.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "controller/PostgresDatabase.hpp"

namespace kv {

namespace {

// Advisory lock keys are one 64-bit space per database: ours carry a tag
// above the 40-bit address.
constexpr uint64_t LEASE_KEY_TAG = 0x6b76ULL << 40;

}  // namespace

// Shared with the keeping thread, which may outlive the lease when it could
// not end in time.
struct ControllerLease::Keeper {
    Keeper(const std::string& c, uint64_t k) : conninfo(c), key(k) {}

    // A new session that takes the lock, or null when another holds it.
    // Throws DatabaseError when the server cannot be asked.
    std::unique_ptr<PostgresDatabase> take() {
        std::unique_ptr<PostgresDatabase> db(new PostgresDatabase(conninfo, LEASE_WAIT_MS, LEASE_WAIT_MS, &giveUpAt));
        // A new session would not hold the lock: statements must not open
        // the connection again.
        db->keepSession();
        Statement q(*db, "SELECT CASE WHEN pg_try_advisory_lock(CAST(?1 AS BIGINT)) THEN 1 ELSE 0 END");
        q.bind(1, key);
        if (q.step() && q.column(0) == 1) return db;
        return nullptr;
    }
    static bool alive(PostgresDatabase& db) {
        try {
            Statement q(db, "SELECT 1");
            return q.step();
        } catch (const DatabaseError&) {
            return false;
        }
    }
    void run() {
        std::unique_lock<std::mutex> l(lock);
        bool told = false;
        while (!stopping) {
            wake.wait_for(l, std::chrono::milliseconds(LEASE_CHECK_MS), [&] { return stopping; });
            if (stopping) break;
            l.unlock();
            bool good = alive(*db);
            if (!good) {
                // Only this thread uses db once keeping began.
                try {
                    if (std::unique_ptr<PostgresDatabase> again = take()) {
                        db = std::move(again);
                        good = true;
                        retakes.fetch_add(1, std::memory_order_relaxed);
                        std::fprintf(stderr, "WARNING: controller lease taken again after its database session ended\n");
                        std::fflush(stderr);
                    }
                } catch (const DatabaseError&) {
                }
                if (!good && !told) {
                    std::fprintf(stderr, "WARNING: controller lease session lost; trying to take it again\n");
                    std::fflush(stderr);
                }
                told = !good;
            }
            if (good) lastGood.store(steadyNowMs(), std::memory_order_relaxed);
            l.lock();
        }
        db.reset();  // ends the session: the lock goes
        done = true;
        wake.notify_all();
    }

    const std::string conninfo;
    const uint64_t key;
    std::unique_ptr<PostgresDatabase> db;  // the taker's thread, then only the keeping thread
    std::atomic<uint64_t> lastGood{0};     // steady ms of the last good check
    std::atomic<unsigned> retakes{0};
    // Steady ms by which every wait on the server ends: set when stopping.
    std::atomic<uint64_t> giveUpAt{UINT64_MAX};
    std::mutex lock;  // guards stopping and done
    std::condition_variable wake;
    bool stopping = false;
    bool done = false;
    std::thread thread;
};

ControllerLease::ControllerLease(const std::string& conninfo, uint64_t address)
    : keeper_(std::make_shared<Keeper>(conninfo, LEASE_KEY_TAG | address)) {}

ControllerLease::~ControllerLease() {
    if (!keeper_->thread.joinable()) return;
    std::unique_lock<std::mutex> l(keeper_->lock);
    keeper_->stopping = true;
    keeper_->giveUpAt.store(steadyNowMs(), std::memory_order_relaxed);
    keeper_->wake.notify_all();
    // Waits on the server end at once now; only one that cannot be cut
    // (a name lookup) would keep the thread, which then ends by itself.
    if (keeper_->wake.wait_for(l, std::chrono::milliseconds(2 * LEASE_CHECK_MS), [&] { return keeper_->done; })) {
        l.unlock();
        keeper_->thread.join();
    } else {
        l.unlock();
        keeper_->thread.detach();
    }
}

bool ControllerLease::tryTake() {
    if (keeper_->db) return held();
    keeper_->db = keeper_->take();
    return keeper_->db != nullptr;
}

bool ControllerLease::held() { return keeper_->db && Keeper::alive(*keeper_->db); }

void ControllerLease::keep() {
    keeper_->lastGood.store(steadyNowMs(), std::memory_order_relaxed);
    std::shared_ptr<Keeper> k = keeper_;
    keeper_->thread = std::thread([k] { k->run(); });
}

bool ControllerLease::valid() const {
    return steadyNowMs() - keeper_->lastGood.load(std::memory_order_relaxed) < LEASE_VALID_MS;
}

unsigned ControllerLease::retakes() const { return keeper_->retakes.load(std::memory_order_relaxed); }

}  // namespace kv
