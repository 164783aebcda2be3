#include "controller/ControllerLease.hpp"

#include "controller/PostgresDatabase.hpp"

namespace kv {

namespace {

// Advisory lock keys are one 64-bit space per database: ours carry a tag
// above the 40-bit address.
constexpr uint64_t LEASE_KEY_TAG = 0x6b76ULL << 40;

}  // namespace

ControllerLease::ControllerLease(const std::string& conninfo, uint64_t address)
    : db_(new PostgresDatabase(conninfo)), key_(LEASE_KEY_TAG | address) {
    db_->keepSession();
}

ControllerLease::~ControllerLease() = default;

bool ControllerLease::tryTake() {
    if (held_) return held();
    Statement q(*db_, "SELECT CASE WHEN pg_try_advisory_lock(CAST(?1 AS BIGINT)) THEN 1 ELSE 0 END");
    q.bind(1, key_);
    held_ = q.step() && q.column(0) == 1;
    return held_;
}

bool ControllerLease::held() {
    if (!held_ || lost_) return false;
    try {
        // A new session would not hold the lock: the check must not let the
        // connection be opened again.
        Statement q(*db_, "SELECT 1");
        if (!q.step()) lost_ = true;
    } catch (const DatabaseError&) {
        lost_ = true;
    }
    return !lost_;
}

}  // namespace kv
