// The journal's tables and the steps that bring a file from any earlier schema version
// (0: a new, empty file) to the current one.
#pragma once

#include <expected>
#include <string>

namespace SQLite {
class Database;
}

namespace vx::journal {

inline constexpr int kSchemaVersion = 2;
// PRAGMA application_id of a journal file ("VXJ1"): a file of another program is never written.
inline constexpr int kApplicationId = 0x56584A31;

// Runs the missing steps in one write transaction. Refuses a file from a newer station and
// a file at version 0 that already holds tables (another program's database).
[[nodiscard]] std::expected<void, std::string> migrate(SQLite::Database& db);

// Before anything writes to the file: it is new and empty, or a journal of ours no newer
// than this station. Reads only.
[[nodiscard]] std::expected<void, std::string> check_ours(SQLite::Database& db);

// For a connection that only reads: the file holds a journal this station can read (not a
// new or foreign file at version 0, not one from a newer station).
[[nodiscard]] std::expected<void, std::string> check_readable(SQLite::Database& db);

}  // namespace vx::journal
