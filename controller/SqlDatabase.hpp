#ifndef KV_CONTROLLER_SQLDATABASE_HPP
#define KV_CONTROLLER_SQLDATABASE_HPP

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kv {

// A failure of the database itself (corrupt, locked, full, unwritable,
// unreachable): the operation did not happen. what() carries the
// database's message.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& what) : std::runtime_error(what) {}
};

// One prepared statement with bound parameters (indexes from 1). step()
// returns true while a row is available. 64-bit unsigned values are stored
// as their signed bit pattern and read back unchanged.
class SqlStatement {
public:
    virtual ~SqlStatement() = default;
    virtual void bind(int index, uint64_t value) = 0;
    virtual void bind(int index, const std::string& value) = 0;
    virtual bool step() = 0;
    virtual uint64_t column(int index) const = 0;
    virtual std::string text(int index) const = 0;
};

// One connection to the controller's database: SQLite (a file) or
// PostgreSQL. Statements use ?N placeholders and SQL both understand; no
// SQL is ever built from input. Not thread-safe: the owner serialises.
class SqlDatabase {
public:
    virtual ~SqlDatabase() = default;
    // Runs fixed SQL text (schema) without parameters.
    virtual void exec(const char* sql) = 0;
    virtual std::unique_ptr<SqlStatement> prepare(const char* sql) = 0;
    // How long a statement waits for another connection's lock before it
    // fails.
    virtual void setBusyTimeout(int ms) = 0;
    // The schema version the database holds (0: new); the setter runs
    // inside a transaction.
    virtual unsigned schemaVersion() = 0;
    virtual void setSchemaVersion(unsigned version) = 0;
    virtual bool isPostgres() const = 0;
    // Any thread: waits on the database under way or to come end by then
    // (steady clock ms), for an owner that is stopping. A file's waits are
    // already bounded by the busy timeout.
    virtual void giveUpBy(uint64_t /*steadyMs*/) {}

    // One write transaction: committed by commit(), rolled back by the
    // destructor otherwise, so an exception half way leaves nothing applied.
    // Its write lock is taken at once, so a busy database fails before any
    // work rather than at commit.
    class Transaction {
    public:
        explicit Transaction(SqlDatabase& db) : db_(db) { db_.begin(); }
        ~Transaction() {
            if (open_) db_.rollback();
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit() {
            db_.commit();
            open_ = false;
        }

    private:
        SqlDatabase& db_;
        bool open_ = true;
    };

protected:
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
};

// A statement of db, used in place.
class Statement {
public:
    Statement(SqlDatabase& db, const char* sql) : s_(db.prepare(sql)) {}
    Statement& bind(int index, uint64_t value) {
        s_->bind(index, value);
        return *this;
    }
    Statement& bind(int index, const std::string& value) {
        s_->bind(index, value);
        return *this;
    }
    bool step() { return s_->step(); }
    // Runs a statement that returns no rows.
    void run() {
        while (step()) {
        }
    }
    uint64_t column(int index) const { return s_->column(index); }
    std::string text(int index) const { return s_->text(index); }

private:
    std::unique_ptr<SqlStatement> s_;
};

// The steady clock in ms, the one giveUpBy() takes.
uint64_t steadyNowMs();

// Opens the database named by location: "postgresql:" and a libpq
// connection string, or else the path of an SQLite file (created when
// absent). Throws DatabaseError when it cannot be used.
std::unique_ptr<SqlDatabase> openSqlDatabase(const std::string& location);

}  // namespace kv

#endif
