#include "controller/SqlDatabase.hpp"

#include "controller/PostgresDatabase.hpp"
#include "controller/SqliteDatabase.hpp"

namespace kv {

std::unique_ptr<SqlDatabase> openSqlDatabase(const std::string& location) {
    static const std::string POSTGRES = "postgresql:";
    if (location.compare(0, POSTGRES.size(), POSTGRES) == 0)
        return std::unique_ptr<SqlDatabase>(new PostgresDatabase(location.substr(POSTGRES.size())));
    return std::unique_ptr<SqlDatabase>(new SqliteDatabase(location));
}

}  // namespace kv
