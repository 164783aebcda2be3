/*
 * Chooses the database backend by the prefix of the location string and supplies the steady
 * millisecond clock.
 */
#include "controller/SqlDatabase.hpp"

#include <chrono>

#include "controller/PostgresDatabase.hpp"
#include "controller/SqliteDatabase.hpp"

namespace kv {

uint64_t steadyNowMs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::unique_ptr<SqlDatabase> openSqlDatabase(const std::string& location) {
    static const std::string POSTGRES = "postgresql:";
    // A location shorter than the prefix compares unequal and goes to SQLite; "postgresql:host=db"
    // hands on just "host=db".
    if (location.compare(0, POSTGRES.size(), POSTGRES) == 0)
        return std::unique_ptr<SqlDatabase>(new PostgresDatabase(location.substr(POSTGRES.size())));
    return std::unique_ptr<SqlDatabase>(new SqliteDatabase(location));
}

}  // namespace kv
