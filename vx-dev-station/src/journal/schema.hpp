// The journal's tables and the steps that bring a file from any earlier schema version
// (0: a new, empty file) to the current one.
#pragma once

#include <expected>
#include <string>

namespace SQLite {
class Database;
}

namespace vx::station::journal {

inline constexpr int kSchemaVersion = 1;

// Runs the missing steps in one write transaction. Refuses a file from a newer station and
// a file at version 0 that already holds tables (another program's database).
[[nodiscard]] std::expected<void, std::string> migrate(SQLite::Database& db);

// For a connection that only reads: the file holds a journal this station can read (not a
// new or foreign file at version 0, not one from a newer station).
[[nodiscard]] std::expected<void, std::string> check_readable(SQLite::Database& db);

}  // namespace vx::station::journal
