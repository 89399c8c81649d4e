// The journal's tables and the steps that bring a file from any earlier schema version
// (0: a new, empty file) to the current one.
#pragma once

#include <expected>
#include <string>

namespace SQLite {
class Database;
}

namespace vx::journal {

// Both back ends number their schema alike: a journal at version n holds the same tables and
// columns in SQLite as in PostgreSQL (postgres/pg_schema.cpp).
inline constexpr int kSchemaVersion = 4;
// An SQL expression for a new version 4 UUID in lower-case text, from SQLite's own generator
// (seeded by the system's): what an operation is known by wherever it is copied.
inline constexpr const char* kNewUuidSql =
    "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || "
    "substr('89ab', 1 + abs(random()) % 4, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))";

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
