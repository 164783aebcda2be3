#ifndef KV_CONTROLLER_SQLITEDATABASE_HPP
#define KV_CONTROLLER_SQLITEDATABASE_HPP

#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace kv {

// A failure of the database itself (corrupt, locked, full, unwritable):
// the operation did not happen. what() carries SQLite's message.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& what) : std::runtime_error(what) {}
};

// One SQLite connection. Every statement is prepared with bound parameters;
// no SQL is ever built from input. Not thread-safe: the owner serialises.
class SqliteDatabase {
public:
    // Opens or creates the file in WAL mode with full synchronous commits,
    // so a committed transaction survives kill -9 and power loss. Throws
    // DatabaseError when the file cannot be opened or is not a database.
    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs fixed SQL text (schema, pragmas) without parameters.
    void exec(const char* sql);
    // How long a statement waits for another connection's lock before it
    // fails with "database is locked".
    void setBusyTimeout(int ms);
    sqlite3* handle() const { return db_; }
    uint64_t changes() const;

    // One transaction: committed by commit(), rolled back by the destructor
    // otherwise, so an exception half way leaves nothing applied.
    class Transaction {
    public:
        explicit Transaction(SqliteDatabase& db);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit();

    private:
        SqliteDatabase& db_;
        bool open_ = true;
    };

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement. bind() indexes start at 1; step() returns true
// while a row is available. 64-bit unsigned values are stored as their
// signed bit pattern and read back unchanged.
class Statement {
public:
    Statement(SqliteDatabase& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, uint64_t value);
    Statement& bind(int index, const std::string& value);
    bool step();
    // Runs a statement that returns no rows.
    void run() {
        while (step()) {
        }
    }
    uint64_t column(int index) const;
    std::string text(int index) const;

private:
    SqliteDatabase& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace kv

#endif
