#include "reader.hpp"

#include <array>

#include <fcntl.h>
#include <unistd.h>

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "errors.hpp"
#include "schema.hpp"

namespace vx::journal {
namespace {

namespace fs = std::filesystem;

fs::path side_file(const fs::path& journal, const char* suffix) {
  fs::path file = journal;
  file += suffix;
  return file;
}

// Bytes 18 and 19 of an SQLite file's header are 2 in WAL mode.
bool in_wal_mode(const fs::path& journal) {
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  std::array<unsigned char, 2> versions{};
  const ssize_t got = ::pread(fd, versions.data(), versions.size(), 18);
  ::close(fd);
  return got == 2 && versions[0] == 2 && versions[1] == 2;
}

// SQLite reads a journal in WAL mode through its -shm file, with the -wal file beside it. A
// reader makes them when it may write the folder; one that may not needs them there already
// (a station that closes the journal leaves them, see journal_open.cpp). Opening the file as
// immutable instead would read a live journal without its locks: a station checkpointing
// meanwhile would hand the reader torn pages.
bool side_files_missing(const fs::path& journal, const SQLite::Exception& failure) {
  const int code = failure.getErrorCode();
  if (code != SQLITE_READONLY && code != SQLITE_CANTOPEN) return false;
  std::error_code ignored;
  const bool missing =
      !fs::exists(side_file(journal, "-wal"), ignored) || !fs::exists(side_file(journal, "-shm"), ignored);
  return missing && in_wal_mode(journal);
}

std::string side_files_needed(const fs::path& journal) {
  const fs::path folder = journal.has_parent_path() ? journal.parent_path() : fs::path(".");
  return unavailable(fmt::format(
      "{} is in WAL mode and its -wal and -shm files are missing; a reader that cannot write {} needs them "
      "beside it (a station leaves them when it closes the journal) or a copy made with 'journal backup'",
      journal.string(), folder.string()));
}

}  // namespace

std::expected<SQLite::Database, std::string> open_reader(const fs::path& journal, int busy_millis) {
  try {
    SQLite::Database db(journal.string(), SQLite::OPEN_READONLY, busy_millis);
    if (auto readable = check_readable(db); !readable) return std::unexpected(readable.error());
    return db;
  } catch (const SQLite::Exception& failure) {
    if (side_files_missing(journal, failure)) return std::unexpected(side_files_needed(journal));
    return std::unexpected(unavailable(failure.what()));
  } catch (const std::exception& failure) {
    return std::unexpected(unavailable(failure.what()));
  }
}

std::expected<void, std::string> check_current(SQLite::Database& db) {
  return guarded([&]() -> std::expected<void, std::string> {
    const int version = db.execAndGet("PRAGMA user_version").getInt();
    if (version >= kSchemaVersion) return {};
    return std::unexpected(unavailable(
        fmt::format("journal schema version {} is older than this station ({}); the next station that opens it "
                    "to write brings it up to date",
                    version, kSchemaVersion)));
  });
}

}  // namespace vx::journal
