// Connections that only read the journal file, for the readers (`journal`, `show`, `stats`,
// `backup`, `verify`, the window's Journal tab): the file is neither created nor changed, and
// a journal in WAL mode that SQLite cannot read without its side files says what it needs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>

namespace vx::journal {

// Opens `journal` for reading alone and checks that it holds a journal this station can
// read (check_readable). Errors read "production journal unavailable: ...": SQLite's reason,
// or for a journal in WAL mode whose -wal and -shm files are missing in a folder this user
// cannot write, what a reader needs instead.
[[nodiscard]] std::expected<SQLite::Database, std::string> open_reader(const std::filesystem::path& journal,
                                                                       int busy_millis);

// For reads of the current schema's columns: the file is at the current version. An older
// one is brought up to date by the next station that opens it to write.
[[nodiscard]] std::expected<void, std::string> check_current(SQLite::Database& db);

}  // namespace vx::journal
