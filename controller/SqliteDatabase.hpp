#ifndef KV_CONTROLLER_SQLITEDATABASE_HPP
#define KV_CONTROLLER_SQLITEDATABASE_HPP

#include <string>

#include "controller/SqlDatabase.hpp"

struct sqlite3;

namespace kv {

// One SQLite connection.
class SqliteDatabase : public SqlDatabase {
public:
    // Opens or creates the file in WAL mode with full synchronous commits,
    // so a committed transaction survives kill -9 and power loss. Throws
    // DatabaseError when the file cannot be opened or is not a database.
    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase() override;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    void exec(const char* sql) override;
    std::unique_ptr<SqlStatement> prepare(const char* sql) override;
    void setBusyTimeout(int ms) override;
    unsigned schemaVersion() override;
    void setSchemaVersion(unsigned version) override;
    bool isPostgres() const override { return false; }

protected:
    void begin() override;
    void commit() override;
    void rollback() noexcept override;

private:
    sqlite3* db_ = nullptr;
};

}  // namespace kv

#endif
