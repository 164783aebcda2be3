#ifndef KV_CONTROLLER_CONTROLLERLEASE_HPP
#define KV_CONTROLLER_CONTROLLERLEASE_HPP

#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class PostgresDatabase;

// Our own timing of the lease (not protocol values). The holder checks its
// session this often, on a thread of its own;
constexpr uint64_t LEASE_CHECK_MS = 1000;
// it stops counting as the holder once its last good check is this old
// (a server that restarted, a session ended, a check that hangs);
constexpr uint64_t LEASE_VALID_MS = 2500;
// and a service that took the lease waits this long before it serves, so
// a holder that lost the lease without knowing has stopped by then.
constexpr uint64_t LEASE_TAKE_GRACE_MS = 3000;
static_assert(LEASE_CHECK_MS < LEASE_VALID_MS && LEASE_VALID_MS < LEASE_TAKE_GRACE_MS,
              "a holder must have given up before a taker serves");
// Each wait on the server (connecting, one statement) ends by then: a
// check slower than that could not keep the lease valid anyway.
constexpr uint64_t LEASE_WAIT_MS = LEASE_VALID_MS - LEASE_CHECK_MS;

// The right to act as the controller of one address, when the controller's
// state lives in PostgreSQL and a second service with the same identity
// stands by: a session advisory lock on a connection of its own. The server
// lets it go the moment that session ends (the holder stopped, crashed or
// lost its connection, or the server restarted), and a standby takes it at
// its next try.
//
// A holder that lost its session tries to take the lock again at once; it
// gets it only when no one else did, and the taker's grace covers the
// time it still served without it. Two services therefore never serve at
// once as long as each stops when valid() turns false.
class ControllerLease {
public:
    // conninfo: a libpq connection string.
    ControllerLease(const std::string& conninfo, uint64_t address);
    // Stops keeping, cutting short any wait on the server; the session
    // closes and the lock goes.
    ~ControllerLease();
    ControllerLease(const ControllerLease&) = delete;
    ControllerLease& operator=(const ControllerLease&) = delete;

    // Before keep(), on the caller's thread: true when this holds the lease
    // now (taken by this call or before), each try on a new session. Throws
    // DatabaseError when the server cannot be asked (or does not answer
    // within LEASE_WAIT_MS for connecting and as much for the statement).
    bool tryTake();
    // Before keep(): true while the session that took the lease lives.
    bool held();
    // Once taken: checks the session every LEASE_CHECK_MS on a thread of its
    // own, and takes the lease again when the session was lost.
    void keep();
    // Any thread, after keep(): this is the holder (see LEASE_VALID_MS).
    bool valid() const;
    // Times the lease was taken again after its session was lost.
    unsigned retakes() const;

private:
    struct Keeper;
    std::shared_ptr<Keeper> keeper_;
};

}  // namespace kv

#endif
