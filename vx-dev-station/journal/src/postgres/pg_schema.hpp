// The PostgreSQL journal's tables, numbered as the SQLite file's (schema.hpp): version n holds
// the same tables and columns in both. The version lives in the table journal_schema.
#pragma once

#include <expected>
#include <string>

#include <pqxx/pqxx>

namespace vx::journal {

// Brings the database to the current version in one transaction, under an advisory lock so
// stations opening a new database together migrate it once. Refuses a newer one.
[[nodiscard]] std::expected<void, std::string> migrate_postgres(pqxx::connection& connection);

// For the readers: the database holds a journal at the current version. "no production
// journal at {location}" when it holds none.
[[nodiscard]] std::expected<void, std::string> check_postgres_current(pqxx::connection& connection,
                                                                      const std::string& location);

}  // namespace vx::journal
