#include "controller/SqliteDatabase.hpp"

#include <sqlite3.h>

namespace kv {

namespace {

// How long a writer waits for another connection's lock before the
// operation fails (our choice; the service holds the only connection).
constexpr int BUSY_TIMEOUT_MS = 2000;

[[noreturn]] void fail(sqlite3* db, const char* what) {
    throw DatabaseError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

SqliteDatabase::SqliteDatabase(const std::string& path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open controller database: " + message);
    }
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    try {
        // journal_mode answers with a row; a file that is not a database
        // fails here rather than at the first query.
        Statement mode(*this, "PRAGMA journal_mode=WAL");
        if (!mode.step() || mode.text(0) != "wal") throw DatabaseError("controller database refuses WAL mode");
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(db_); }

void SqliteDatabase::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, "database statement failed");
}

void SqliteDatabase::setBusyTimeout(int ms) { sqlite3_busy_timeout(db_, ms); }

uint64_t SqliteDatabase::changes() const { return uint64_t(sqlite3_changes(db_)); }

SqliteDatabase::Transaction::Transaction(SqliteDatabase& db) : db_(db) {
    // IMMEDIATE takes the write lock at once, so a busy database fails
    // before any work rather than at commit.
    db_.exec("BEGIN IMMEDIATE");
}

SqliteDatabase::Transaction::~Transaction() {
    if (open_) sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteDatabase::Transaction::commit() {
    db_.exec("COMMIT");
    open_ = false;
}

Statement::Statement(SqliteDatabase& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db.handle(), "cannot prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, uint64_t value) {
    if (sqlite3_bind_int64(stmt_, index, sqlite3_int64(value)) != SQLITE_OK) fail(db_.handle(), "cannot bind");
    return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
    if (sqlite3_bind_text(stmt_, index, value.data(), int(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail(db_.handle(), "cannot bind");
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_.handle(), "database query failed");
}

uint64_t Statement::column(int index) const { return uint64_t(sqlite3_column_int64(stmt_, index)); }

std::string Statement::text(int index) const {
    const unsigned char* t = sqlite3_column_text(stmt_, index);
    return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(stmt_, index)))
             : std::string();
}

}  // namespace kv
