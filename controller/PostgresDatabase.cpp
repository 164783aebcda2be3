#include "controller/PostgresDatabase.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <vector>

namespace kv {

namespace {

std::string messageOf(PGconn* c) {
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

Result run(PGconn* c, const std::string& sql, const std::vector<const char*>& values, const char* what) {
    Result r(PQexecParams(c, sql.c_str(), int(values.size()), nullptr, values.empty() ? nullptr : values.data(),
                          nullptr, nullptr, 0));
    const ExecStatusType s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) throw DatabaseError(std::string(what) + ": " + messageOf(c));
    return r;
}

class PostgresStatement : public SqlStatement {
public:
    PostgresStatement(PGconn* c, const char* sql) : conn_(c), sql_(translated(sql)) {}
    void bind(int index, uint64_t value) override { slot(index) = std::to_string(int64_t(value)); }
    void bind(int index, const std::string& value) override { slot(index) = value; }
    bool step() override {
        if (!result_) {
            std::vector<const char*> values;
            for (size_t i = 0; i < params_.size(); ++i) values.push_back(bound_[i] ? params_[i].c_str() : nullptr);
            result_ = run(conn_, sql_, values, "database query failed");
            row_ = -1;
        }
        return ++row_ < PQntuples(result_.get());
    }
    uint64_t column(int index) const override {
        return uint64_t(std::strtoll(PQgetvalue(result_.get(), row_, index), nullptr, 10));
    }
    std::string text(int index) const override {
        return std::string(PQgetvalue(result_.get(), row_, index), size_t(PQgetlength(result_.get(), row_, index)));
    }

private:
    std::string& slot(int index) {
        if (size_t(index) > params_.size()) {
            params_.resize(size_t(index));
            bound_.resize(size_t(index), false);
        }
        bound_[size_t(index) - 1] = true;
        return params_[size_t(index) - 1];
    }

    PGconn* conn_;
    const std::string sql_;
    std::vector<std::string> params_;
    std::vector<bool> bound_;  // an unbound parameter goes as NULL
    Result result_;
    int row_ = -1;
};

}  // namespace

PostgresDatabase::PostgresDatabase(const std::string& conninfo) {
    conn_ = PQconnectdb(conninfo.c_str());
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        const std::string message = messageOf(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        throw DatabaseError("cannot connect to the controller database: " + message);
    }
    exec("SET client_min_messages = warning");
}

PostgresDatabase::~PostgresDatabase() { PQfinish(conn_); }

bool PostgresDatabase::connectionAlive() const { return PQstatus(conn_) == CONNECTION_OK; }

PGconn* PostgresDatabase::connection() {
    if (PQstatus(conn_) != CONNECTION_OK) {
        if (!reconnect_) throw DatabaseError("controller database session lost: " + messageOf(conn_));
        PQreset(conn_);
        if (PQstatus(conn_) != CONNECTION_OK) throw DatabaseError("controller database unreachable: " + messageOf(conn_));
        exec("SET client_min_messages = warning");
        if (busyMs_) setBusyTimeout(busyMs_);
    }
    return conn_;
}

void PostgresDatabase::exec(const char* sql) {
    // PQexec: schema steps hold several statements, and none has parameters.
    PGconn* c = connection();
    Result r(PQexec(c, sql));
    const ExecStatusType s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) throw DatabaseError("database statement failed: " + messageOf(c));
}

std::unique_ptr<SqlStatement> PostgresDatabase::prepare(const char* sql) {
    return std::unique_ptr<SqlStatement>(new PostgresStatement(connection(), sql));
}

void PostgresDatabase::setBusyTimeout(int ms) {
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
    exec("DELETE FROM kv_schema_version");
    Statement q(*this, "INSERT INTO kv_schema_version (version) VALUES (?1)");
    q.bind(1, uint64_t(version)).run();
}

void PostgresDatabase::begin() { exec("BEGIN"); }

void PostgresDatabase::commit() { exec("COMMIT"); }

void PostgresDatabase::rollback() noexcept {
    if (PQstatus(conn_) != CONNECTION_OK) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
}

}  // namespace kv
