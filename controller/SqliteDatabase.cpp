/*
 * Implements the SQL interface on one SQLite connection. The constructor opens and configures the
 * handle, prepare() wraps it in statement objects that borrow it, and error codes from running SQL
 * become DatabaseError through fail(). Transactions reach begin(), commit() and rollback() through
 * the base class. Statements must be destroyed before the database object, since they keep its raw
 * handle.
 */
#include "controller/SqliteDatabase.hpp"

#include <sqlite3.h>

namespace kv {

namespace {

// How long a writer waits for another connection's lock before the
// operation fails (our choice; the controller's writer sets its own).
constexpr int BUSY_TIMEOUT_MS = 2000;

[[noreturn]] void fail(sqlite3* db, const char* what) {
    throw DatabaseError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

class SqliteStatement : public SqlStatement {
public:
    SqliteStatement(sqlite3* db, const char* sql) : db_(db) {
        // After a failed prepare stmt_ stays null, so throwing here, where the destructor will not
        // run, leaks nothing.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, "cannot prepare");
    }
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }
    void bind(int index, uint64_t value) override {
        // The largest uint64_t is stored as -1, and column() casts it back; SQL comparisons see
        // the signed value.
        if (sqlite3_bind_int64(stmt_, index, sqlite3_int64(value)) != SQLITE_OK) fail(db_, "cannot bind");
    }
    void bind(int index, const std::string& value) override {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away before
        // step().
        if (sqlite3_bind_text(stmt_, index, value.data(), int(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            fail(db_, "cannot bind");
    }
    bool step() override {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, "database query failed");
    }
    uint64_t column(int index) const override { return uint64_t(sqlite3_column_int64(stmt_, index)); }
    std::string text(int index) const override {
        // Fetch the text before its byte count, because the fetch may convert the value. SQL NULL
        // reads as an empty string.
        const unsigned char* t = sqlite3_column_text(stmt_, index);
        return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(stmt_, index)))
                 : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

SqliteDatabase::SqliteDatabase(const std::string& path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        // A failed open can still yield a handle that needs closing; its message is copied first
        // because closing frees it.
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open controller database: " + message);
    }
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    try {
        // journal_mode answers with a row; a file that is not a database
        // fails here rather than at the first query.
        Statement mode(*this, "PRAGMA journal_mode=WAL");
        // SQLite answers with the mode actually in force: an in-memory database says "memory" and
        // is refused.
        if (!mode.step() || mode.text(0) != "wal") throw DatabaseError("controller database refuses WAL mode");
        exec("PRAGMA synchronous=FULL");
        // Enforcement is a per-connection setting, so each open must turn it on.
        exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        // The destructor does not run when a constructor throws. Unwinding has already finalized
        // the mode statement, which would otherwise block the close.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(db_); }

void SqliteDatabase::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, "database statement failed");
}

std::unique_ptr<SqlStatement> SqliteDatabase::prepare(const char* sql) {
    return std::unique_ptr<SqlStatement>(new SqliteStatement(db_, sql));
}

void SqliteDatabase::setBusyTimeout(int ms) { sqlite3_busy_timeout(db_, ms); }

unsigned SqliteDatabase::schemaVersion() {
    Statement q(*this, "PRAGMA user_version");
    return q.step() ? unsigned(q.column(0)) : 0;
}

void SqliteDatabase::setSchemaVersion(unsigned version) {
    // PRAGMA takes no parameters; the value is our own constant.
    exec(("PRAGMA user_version=" + std::to_string(version)).c_str());
}

void SqliteDatabase::begin() { exec("BEGIN IMMEDIATE"); }

void SqliteDatabase::commit() { exec("COMMIT"); }

// Bypasses exec(), whose exception would end the process in this noexcept function; the result is
// ignored.
void SqliteDatabase::rollback() noexcept { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

}  // namespace kv
