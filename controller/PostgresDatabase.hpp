#ifndef KV_CONTROLLER_POSTGRESDATABASE_HPP
#define KV_CONTROLLER_POSTGRESDATABASE_HPP

#include <string>

#include "controller/SqlDatabase.hpp"

struct pg_conn;

namespace kv {

// One PostgreSQL connection through libpq. Every statement goes with its
// parameters apart from its text (PQexecParams); a connection that was
// lost is opened again before the next statement, so the controller
// recovers by itself once the server is back.
class PostgresDatabase : public SqlDatabase {
public:
    // conninfo: a libpq connection string or URI. Throws DatabaseError
    // when the server cannot be reached.
    explicit PostgresDatabase(const std::string& conninfo);
    ~PostgresDatabase() override;
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    void exec(const char* sql) override;
    std::unique_ptr<SqlStatement> prepare(const char* sql) override;
    void setBusyTimeout(int ms) override;
    unsigned schemaVersion() override;
    void setSchemaVersion(unsigned version) override;
    bool isPostgres() const override { return true; }
    // False once the session was lost, before any statement opens a new one.
    bool connectionAlive() const;
    // Statements no longer open a lost connection again (for a session whose
    // state, such as an advisory lock, a new one would not have).
    void keepSession() { reconnect_ = false; }

protected:
    void begin() override;
    void commit() override;
    void rollback() noexcept override;

private:
    // The connection, opened again when it was lost.
    pg_conn* connection();

    pg_conn* conn_ = nullptr;
    int busyMs_ = 0;
    bool reconnect_ = true;
};

}  // namespace kv

#endif
