#ifndef KV_CONTROLLER_CONTROLLERLEASE_HPP
#define KV_CONTROLLER_CONTROLLERLEASE_HPP

#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class PostgresDatabase;

// The right to act as the controller of one address, when the controller's
// state lives in PostgreSQL and a second service with the same identity
// stands by: a session advisory lock on a connection of its own. The
// server lets it go the moment that session ends (the holder stopped,
// crashed or lost its connection), and the standby takes it at its next try.
// Main thread only.
class ControllerLease {
public:
    // conninfo: a libpq connection string. Throws DatabaseError when the
    // server cannot be reached.
    ControllerLease(const std::string& conninfo, uint64_t address);
    ~ControllerLease();

    // True when this holds the lease now (taken by this call or before).
    bool tryTake();
    // True while the lease is still this one's: its session is alive. False
    // for good once it was lost (another service may hold it by then).
    bool held();

private:
    std::unique_ptr<PostgresDatabase> db_;
    const uint64_t key_;
    bool held_ = false;
    bool lost_ = false;
};

}  // namespace kv

#endif
