/*
 * Runs SQL on one non-blocking libpq session, replacing each blocking step with a poll under a
 * deadline. Statements, exec() and the transaction calls all go through query(), which asks
 * connection() for a live session, and that calls open() when the last one was lost. open() ends
 * by sending settings through exec(), so it re-enters query(), which by then finds the session
 * alive. Timeouts and failed connects end in drop(), which frees the session and keeps the reason
 * for later errors.
 */
#include "controller/PostgresDatabase.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kv {

namespace {

// A wait looks at giveUpBy() at least this often.
constexpr uint64_t POLL_SLICE_MS = 100;

std::string messageOf(PGconn* c) {
    // libpq ends its messages with a newline, trimmed here so the text can sit inside a longer
    // one. Null c means libpq could not allocate a connection.
    std::string m = c ? PQerrorMessage(c) : "out of memory";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

// ?N placeholders become $N; the statements hold no '?' elsewhere.
std::string translated(const char* sql) {
    std::string out(sql);
    for (char& c : out)
        if (c == '?') c = '$';
    return out;
}

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class PostgresStatement : public SqlStatement {
public:
    PostgresStatement(PostgresDatabase& db, const char* sql) : db_(db), sql_(translated(sql)) {}
    // Sent as a signed number, since PostgreSQL integers have no unsigned form: UINT64_MAX goes
    // out as "-1", and column() turns -1 back into UINT64_MAX.
    void bind(int index, uint64_t value) override { slot(index) = std::to_string(int64_t(value)); }
    void bind(int index, const std::string& value) override { slot(index) = value; }
    // The first call runs the query and holds the whole result; later calls only advance row_. The
    // query is not run again, so values bound after the first step have no effect.
    bool step() override {
        if (!result_) {
            std::vector<const char*> values;
            for (size_t i = 0; i < params_.size(); ++i) values.push_back(bound_[i] ? params_[i].c_str() : nullptr);
            result_.reset(db_.query(sql_, &values, "database query failed"));
            row_ = -1;
        }
        return ++row_ < PQntuples(result_.get());
    }
    // Results arrive as text. A NULL column is an empty string to libpq and so reads as 0. Needs a
    // step() that returned true.
    uint64_t column(int index) const override {
        return uint64_t(std::strtoll(PQgetvalue(result_.get(), row_, index), nullptr, 10));
    }
    std::string text(int index) const override {
        return std::string(PQgetvalue(result_.get(), row_, index), size_t(PQgetlength(result_.get(), row_, index)));
    }

private:
    // Indexes start at 1. Binding 3 first grows both vectors to three entries and leaves 1 and 2
    // unbound.
    std::string& slot(int index) {
        if (size_t(index) > params_.size()) {
            params_.resize(size_t(index));
            bound_.resize(size_t(index), false);
        }
        bound_[size_t(index) - 1] = true;
        return params_[size_t(index) - 1];
    }

    PostgresDatabase& db_;
    const std::string sql_;
    std::vector<std::string> params_;
    std::vector<bool> bound_;  // an unbound parameter goes as NULL
    Result result_;
    int row_ = -1;
};

}  // namespace

PostgresDatabase::PostgresDatabase(const std::string& conninfo, uint64_t roundTripMs, uint64_t connectMs,
                                   const std::atomic<uint64_t>* giveUpAt)
    : conninfo_(conninfo), roundTripMs_(roundTripMs), connectMs_(connectMs), ownerGiveUpAt_(giveUpAt) {
    try {
        open();
    } catch (const DatabaseError& e) {
        throw DatabaseError(std::string("cannot connect to the controller database: ") + e.what());
    }
}

PostgresDatabase::~PostgresDatabase() { PQfinish(conn_); }

bool PostgresDatabase::connectionAlive() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

void PostgresDatabase::giveUpBy(uint64_t steadyMs) { giveUpAt_.store(steadyMs, std::memory_order_relaxed); }

uint64_t PostgresDatabase::giveUpAt() const {
    const uint64_t own = giveUpAt_.load(std::memory_order_relaxed);
    return ownerGiveUpAt_ ? std::min(own, ownerGiveUpAt_->load(std::memory_order_relaxed)) : own;
}

uint64_t PostgresDatabase::deadlineIn(uint64_t ms) const { return std::min(steadyNowMs() + ms, giveUpAt()); }

// The limit is read again on each turn, so a giveUpBy() from another thread ends a wait already
// running. With 250 ms left, the polls last up to 100, 100 and 50 ms.
bool PostgresDatabase::await(short events, uint64_t deadline) {
    for (;;) {
        const uint64_t now = steadyNowMs();
        const uint64_t until = std::min(deadline, giveUpAt());
        if (now >= until) return false;
        pollfd p{PQsocket(conn_), events, 0};
        if (p.fd < 0) throw DatabaseError("the connection has no socket: " + messageOf(conn_));
        const int n = ::poll(&p, 1, int(std::min(until - now, POLL_SLICE_MS)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) throw DatabaseError("cannot wait for the database: " + std::string(strerror(errno)));
    }
}

void PostgresDatabase::open() {
    // The string is expanded into its parameters (expand_dbname); libpq's
    // own connect_timeout would not cover authentication on a Unix socket.
    const char* const keywords[] = {"dbname", nullptr};
    const char* const values[] = {conninfo_.c_str(), nullptr};
    conn_ = PQconnectStartParams(keywords, values, 1);
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) {
        // Copied before drop(), because PQfinish frees the text with the connection.
        const std::string message = messageOf(conn_);
        drop(message);
        throw DatabaseError(message);
    }
    const uint64_t deadline = deadlineIn(connectMs_);
    PostgresPollingStatusType s = PGRES_POLLING_WRITING;
    while (s != PGRES_POLLING_OK) {
        if (s == PGRES_POLLING_FAILED) {
            const std::string message = messageOf(conn_);
            drop(message);
            throw DatabaseError(message);
        }
        if (!await(s == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
            const std::string message = "the server did not answer within " + std::to_string(connectMs_) + " ms";
            drop(message);
            throw DatabaseError(message);
        }
        s = PQconnectPoll(conn_);
    }
    if (PQsetnonblocking(conn_, 1) != 0) {
        const std::string message = messageOf(conn_);
        drop(message);
        throw DatabaseError(message);
    }
    lostBecause_.clear();
    exec("SET client_min_messages = warning");
    // lock_timeout belongs to the session, so a reopened one must be given it again.
    if (busyMs_) setBusyTimeout(busyMs_);
}

void PostgresDatabase::drop(const std::string& why) {
    PQfinish(conn_);
    conn_ = nullptr;
    lostBecause_ = why;
}

PGconn* PostgresDatabase::connection() {
    if (!connectionAlive()) {
        const std::string why = conn_ ? messageOf(conn_) : lostBecause_;
        if (!reconnect_) throw DatabaseError("controller database session lost: " + why);
        PQfinish(conn_);
        conn_ = nullptr;
        try {
            open();
        } catch (const DatabaseError& e) {
            throw DatabaseError(std::string("controller database unreachable: ") + e.what());
        }
    }
    return conn_;
}

PGresult* PostgresDatabase::query(const std::string& sql, const std::vector<const char*>* params, const char* what) {
    PGconn* c = connection();
    // Taken after connection(), so reopening a session does not use up the statement's time. It
    // covers sending and reading all results together.
    const uint64_t deadline = deadlineIn(roundTripMs_);
    // Only PQsendQuery accepts several statements. With parameters, the null types leave the
    // server to infer them, and the values travel as text.
    const int sent = params ? PQsendQueryParams(c, sql.c_str(), int(params->size()), nullptr,
                                                params->empty() ? nullptr : params->data(), nullptr, nullptr, 0)
                            : PQsendQuery(c, sql.c_str());
    if (!sent) throw DatabaseError(std::string(what) + ": " + messageOf(c));
    // A late reply could still arrive and be taken for the next statement's, so the session is
    // closed. c is dangling afterwards.
    const auto expired = [&]() {
        const std::string why = "the database did not answer in time (" + std::to_string(roundTripMs_) +
                                " ms at most, less when stopping)";
        drop(why);
        return DatabaseError(std::string(what) + ": " + why);
    };
    // Non-blocking: what does not fit the socket yet is sent as it drains.
    for (;;) {
        const int f = PQflush(c);
        if (f == 0) break;
        if (f < 0) throw DatabaseError(std::string(what) + ": " + messageOf(c));
        // Waiting to read as well matters: a server blocked on sending to us stops reading, and
        // waiting only to write would then stall both sides.
        if (!await(POLLOUT | POLLIN, deadline)) throw expired();
        if (!PQconsumeInput(c)) throw DatabaseError(std::string(what) + ": " + messageOf(c));
    }
    Result last;
    std::string error;
    // Results are read until null even after an error, since libpq refuses a new command before
    // that. The first error is kept, and each later result frees the one before.
    for (;;) {
        while (PQisBusy(c)) {
            if (!await(POLLIN, deadline)) throw expired();
            if (!PQconsumeInput(c)) throw DatabaseError(std::string(what) + ": " + messageOf(c));
        }
        Result r(PQgetResult(c));
        if (!r) break;
        const ExecStatusType s = PQresultStatus(r.get());
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK && error.empty()) error = messageOf(c);
        last = std::move(r);
    }
    if (!error.empty() || !last) throw DatabaseError(std::string(what) + ": " + (error.empty() ? messageOf(c) : error));
    return last.release();
}

void PostgresDatabase::exec(const char* sql) {
    // Schema steps hold several statements, and none has parameters.
    PQclear(query(sql, nullptr, "database statement failed"));
}

std::unique_ptr<SqlStatement> PostgresDatabase::prepare(const char* sql) {
    return std::unique_ptr<SqlStatement>(new PostgresStatement(*this, sql));
}

void PostgresDatabase::setBusyTimeout(int ms) {
    // Stored first, so that a session reopened by the SET below applies the new value too.
    busyMs_ = ms;
    // SET takes no parameters; the value is our own number.
    exec(("SET lock_timeout = " + std::to_string(ms)).c_str());
}

unsigned PostgresDatabase::schemaVersion() {
    exec("CREATE TABLE IF NOT EXISTS kv_schema_version (version INTEGER NOT NULL)");
    Statement q(*this, "SELECT version FROM kv_schema_version");
    return q.step() ? unsigned(q.column(0)) : 0;
}

void PostgresDatabase::setSchemaVersion(unsigned version) {
    // Delete and insert leave one row whether or not one existed. The two are atomic only inside a
    // caller's transaction.
    exec("DELETE FROM kv_schema_version");
    Statement q(*this, "INSERT INTO kv_schema_version (version) VALUES (?1)");
    q.bind(1, uint64_t(version)).run();
}

void PostgresDatabase::begin() { exec("BEGIN"); }

void PostgresDatabase::commit() { exec("COMMIT"); }

void PostgresDatabase::rollback() noexcept {
    // Without a session there is nothing to roll back, and query() could open a new one just to
    // send this.
    if (!connectionAlive()) return;
    try {
        PQclear(query("ROLLBACK", nullptr, "rollback failed"));
    } catch (const std::exception&) {
        // The session was dropped then, which ends the transaction too.
    }
}

}  // namespace kv
