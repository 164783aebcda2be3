#ifndef KV_CONTROLLER_POSTGRESDATABASE_HPP
#define KV_CONTROLLER_POSTGRESDATABASE_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/SqlDatabase.hpp"

struct pg_conn;
struct pg_result;

namespace kv {

// Our own bounds on waiting for the server (not protocol values): opening
// a session (connect, authenticate, first settings) and one round trip of
// a statement. A round trip outlasts a change's wait for its commit, so a
// change is never told less than its waiter already said.
constexpr uint64_t POSTGRES_CONNECT_MS = 3000;
constexpr uint64_t POSTGRES_ROUND_TRIP_MS = 10000;

// One PostgreSQL connection through libpq. Every statement goes with its
// parameters apart from its text; a connection that was lost is opened
// again before the next statement, so the controller recovers by itself
// once the server is back.
//
// Nothing waits on the server without a deadline, whether it is reached
// over TCP or a Unix socket: the socket is polled, and a server that does
// not answer in time (stopped, a network black hole) costs the session,
// which is dropped; the statement fails with DatabaseError. A transaction
// cut off at its commit may still have been committed by the server.
class PostgresDatabase : public SqlDatabase {
public:
    // conninfo: a libpq connection string or URI. Throws DatabaseError
    // when the server cannot be reached within connectMs. giveUpAt, when
    // given, outlives this and bounds every wait as giveUpBy() does, for an
    // owner that cannot reach this object from another thread.
    explicit PostgresDatabase(const std::string& conninfo, uint64_t roundTripMs = POSTGRES_ROUND_TRIP_MS,
                              uint64_t connectMs = POSTGRES_CONNECT_MS,
                              const std::atomic<uint64_t>* giveUpAt = nullptr);
    ~PostgresDatabase() override;
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    void exec(const char* sql) override;
    std::unique_ptr<SqlStatement> prepare(const char* sql) override;
    void setBusyTimeout(int ms) override;
    unsigned schemaVersion() override;
    void setSchemaVersion(unsigned version) override;
    bool isPostgres() const override { return true; }
    void giveUpBy(uint64_t steadyMs) override;
    // False once the session was lost, before any statement opens a new one.
    bool connectionAlive() const;
    // Statements no longer open a lost connection again (for a session whose
    // state, such as an advisory lock, a new one would not have).
    void keepSession() { reconnect_ = false; }

    // One round trip within the deadline: sql with params (null: none, and
    // sql may hold several statements). Returns the last result, which the
    // caller clears; throws DatabaseError starting with what otherwise.
    pg_result* query(const std::string& sql, const std::vector<const char*>* params, const char* what);

protected:
    void begin() override;
    void commit() override;
    void rollback() noexcept override;

private:
    // The connection, opened again when it was lost.
    pg_conn* connection();
    // Opens conn_ within connectMs_; throws with the reason.
    void open();
    // Waits for events on the session's socket; false once deadline passed.
    bool await(short events, uint64_t deadline);
    // Closes a session that did not answer in time, saying why.
    void drop(const std::string& why);
    // The steady ms by which a wait that starts now for ms must end.
    uint64_t deadlineIn(uint64_t ms) const;
    // The earliest time a stopping owner asked waits to end by.
    uint64_t giveUpAt() const;

    const std::string conninfo_;
    const uint64_t roundTripMs_, connectMs_;
    pg_conn* conn_ = nullptr;
    int busyMs_ = 0;
    bool reconnect_ = true;
    std::string lostBecause_;  // why conn_ was dropped, when it was
    // Waits end by then at the latest (steady ms; set from any thread).
    std::atomic<uint64_t> giveUpAt_{UINT64_MAX};
    const std::atomic<uint64_t>* const ownerGiveUpAt_;
};

}  // namespace kv

#endif
