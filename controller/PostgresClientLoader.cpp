// The PostgreSQL client library is loaded the first time a PostgreSQL store
// connects, not when the program starts. Linked at start it pulls in TLS,
// Kerberos and LDAP libraries whose relocated data and touched code cost
// every node about 0.9 MiB of private memory and 4 MiB resident, while most
// nodes never open such a store. The functions below are the ones the store
// calls; each forwards to the loaded library.

#include "controller/SqlDatabase.hpp"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <string>

namespace {

const char* const PG_CLIENT_LIBRARY = "libpq.so.5";

struct PgClient {
    decltype(&::PQconnectStartParams) connectStartParams = nullptr;
    decltype(&::PQconnectPoll) connectPoll = nullptr;
    decltype(&::PQstatus) status = nullptr;
    decltype(&::PQerrorMessage) errorMessage = nullptr;
    decltype(&::PQfinish) finish = nullptr;
    decltype(&::PQsocket) socket = nullptr;
    decltype(&::PQsetnonblocking) setnonblocking = nullptr;
    decltype(&::PQsendQuery) sendQuery = nullptr;
    decltype(&::PQsendQueryParams) sendQueryParams = nullptr;
    decltype(&::PQflush) flush = nullptr;
    decltype(&::PQconsumeInput) consumeInput = nullptr;
    decltype(&::PQisBusy) isBusy = nullptr;
    decltype(&::PQgetResult) getResult = nullptr;
    decltype(&::PQresultStatus) resultStatus = nullptr;
    decltype(&::PQntuples) ntuples = nullptr;
    decltype(&::PQgetvalue) getvalue = nullptr;
    decltype(&::PQgetlength) getlength = nullptr;
    decltype(&::PQclear) clear = nullptr;
    std::string failure;  // empty once every function was found
};

template <typename F>
bool bind(void* library, const char* name, F& to, std::string& failure) {
    to = reinterpret_cast<F>(::dlsym(library, name));
    if (!to && failure.empty()) failure = std::string(PG_CLIENT_LIBRARY) + " has no " + name;
    return to != nullptr;
}

PgClient loadClient() {
    PgClient c;
    void* library = ::dlopen(PG_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        c.failure = std::string("cannot load ") + PG_CLIENT_LIBRARY + " (" + (why ? why : "unknown error") +
                    "); install the PostgreSQL client library";
        return c;
    }
    std::string& f = c.failure;
    bind(library, "PQconnectStartParams", c.connectStartParams, f);
    bind(library, "PQconnectPoll", c.connectPoll, f);
    bind(library, "PQstatus", c.status, f);
    bind(library, "PQerrorMessage", c.errorMessage, f);
    bind(library, "PQfinish", c.finish, f);
    bind(library, "PQsocket", c.socket, f);
    bind(library, "PQsetnonblocking", c.setnonblocking, f);
    bind(library, "PQsendQuery", c.sendQuery, f);
    bind(library, "PQsendQueryParams", c.sendQueryParams, f);
    bind(library, "PQflush", c.flush, f);
    bind(library, "PQconsumeInput", c.consumeInput, f);
    bind(library, "PQisBusy", c.isBusy, f);
    bind(library, "PQgetResult", c.getResult, f);
    bind(library, "PQresultStatus", c.resultStatus, f);
    bind(library, "PQntuples", c.ntuples, f);
    bind(library, "PQgetvalue", c.getvalue, f);
    bind(library, "PQgetlength", c.getlength, f);
    bind(library, "PQclear", c.clear, f);
    return c;
}

// Loaded once; a thread-safe static, so stores opened on several threads
// load it once between them. Kept loaded for the life of the process.
const PgClient& client() {
    static const PgClient c = loadClient();
    return c;
}

}  // namespace

extern "C" {

// The only entry point that can run before the library is loaded: a missing
// library fails the connection with a message saying what to install.
PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values, int expand_dbname) {
    const PgClient& c = client();
    if (!c.failure.empty()) throw kv::DatabaseError(c.failure);
    return c.connectStartParams(keywords, values, expand_dbname);
}

// Every other call takes a connection or a result, which exist only once
// a connection was started; null handles get libpq's own answers.
PostgresPollingStatusType PQconnectPoll(PGconn* conn) {
    return conn ? client().connectPoll(conn) : PGRES_POLLING_FAILED;
}
ConnStatusType PQstatus(const PGconn* conn) { return conn ? client().status(conn) : CONNECTION_BAD; }
char* PQerrorMessage(const PGconn* conn) { return client().errorMessage(conn); }
void PQfinish(PGconn* conn) {
    if (conn) client().finish(conn);
}
int PQsocket(const PGconn* conn) { return conn ? client().socket(conn) : -1; }
int PQsetnonblocking(PGconn* conn, int arg) { return conn ? client().setnonblocking(conn, arg) : -1; }
int PQsendQuery(PGconn* conn, const char* query) { return conn ? client().sendQuery(conn, query) : 0; }
int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                      int resultFormat) {
    if (!conn) return 0;
    return client().sendQueryParams(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
                                    resultFormat);
}
int PQflush(PGconn* conn) { return conn ? client().flush(conn) : -1; }
int PQconsumeInput(PGconn* conn) { return conn ? client().consumeInput(conn) : 0; }
int PQisBusy(PGconn* conn) { return conn ? client().isBusy(conn) : 0; }
PGresult* PQgetResult(PGconn* conn) { return conn ? client().getResult(conn) : nullptr; }
ExecStatusType PQresultStatus(const PGresult* res) { return res ? client().resultStatus(res) : PGRES_FATAL_ERROR; }
int PQntuples(const PGresult* res) { return res ? client().ntuples(res) : 0; }
char* PQgetvalue(const PGresult* res, int row, int column) { return client().getvalue(res, row, column); }
int PQgetlength(const PGresult* res, int row, int column) { return client().getlength(res, row, column); }
void PQclear(PGresult* res) {
    if (res) client().clear(res);
}

}  // extern "C"
