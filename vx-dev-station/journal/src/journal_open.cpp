// Opening the SQLite journal: its folder, the connection's settings and the schema; or, for
// the readers, a connection that only reads.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "errors.hpp"
#include "reader.hpp"
#include "schema.hpp"
#include "sqlite_backend.hpp"
#include "vx/base/log.hpp"

namespace vx::journal {
namespace {

int busy_millis(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

// Missing folders are made private to the user: the journal names every fob made here.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ignored;
  if (std::filesystem::is_directory(folder, ignored)) return {};
  if (const auto parent = folder.parent_path(); parent != folder) {
    if (auto made = make_private_folder(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const int failure = errno;
  // Another station may have made it meanwhile; a file of that name is no folder.
  if (failure == EEXIST && std::filesystem::is_directory(folder, ignored)) return {};
  return std::unexpected(unavailable(
      fmt::format("cannot create folder {}: {}", folder.string(),
                  std::error_code(failure == EEXIST ? ENOTDIR : failure, std::generic_category()).message())));
}

void configure(SQLite::Database& db, const Options& options) {
  // WAL lets the window and the command line read while the other writes; FULL syncs the
  // log at every commit, so a begin() that returned survives a power cut.
  const std::string mode = db.execAndGet("PRAGMA journal_mode = WAL").getString();
  if (mode != "wal") {
    vx::log::warn("vx_dev_station::journal", "the journal file stays in {} mode; readers may wait for writers", mode);
  } else {
    // The -wal and -shm files stay beside the journal when the last station closes it (SQLite
    // removes them otherwise): a reader that may not write the folder, an auditor's account
    // or a read-only share, can only read a journal in WAL mode through them.
    int persist = 1;
    (void)sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  db.exec("PRAGMA synchronous = FULL");
  // A number from the options: PRAGMA values cannot be bound.
  if (options.max_page_count > 0) db.exec(fmt::format("PRAGMA max_page_count = {}", options.max_page_count));
}

}  // namespace

std::filesystem::path spool_folder_for(const std::filesystem::path& journal) {
  std::filesystem::path folder = journal;
  folder += "-spool";
  return folder;
}

SqliteBackend::SqliteBackend(std::filesystem::path journal_path, const Options& options)
    : path(std::move(journal_path)),
      busy_timeout(options.busy_timeout),
      station_id(options.station_id),
      db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_millis(options.busy_timeout)),
      owner(OwnerLock::folder_for(path)) {}

SqliteBackend::SqliteBackend(std::filesystem::path journal_path, const Options& options, SQLite::Database reader)
    : path(std::move(journal_path)),
      busy_timeout(options.busy_timeout),
      station_id(options.station_id),
      db(std::move(reader)),
      owner(OwnerLock::folder_for(path)) {}

std::expected<std::unique_ptr<Backend>, std::string> open_sqlite_backend(const std::filesystem::path& path,
                                                                         const Options& options) {
  if (auto folder = make_private_folder(path.parent_path()); !folder) return std::unexpected(folder.error());
  bool busy = false;  // SQLite answered SQLITE_BUSY ("database is locked")
  const auto open_once = [&]() -> std::expected<std::unique_ptr<Backend>, std::string> {
    busy = false;
    return guarded([&]() -> std::expected<std::unique_ptr<Backend>, std::string> {
      try {
        auto backend = std::make_unique<SqliteBackend>(path, options);
        // Whose file it is first (in one snapshot, see check_ours): another program's
        // database is refused as it was found.
        if (auto ours = check_ours(backend->database()); !ours) return std::unexpected(ours.error());
        configure(backend->database(), options);
        if (auto migrated = migrate(backend->database()); !migrated) return std::unexpected(migrated.error());
        return backend;
      } catch (const SQLite::Exception& failure) {
        busy = failure.getErrorCode() == SQLITE_BUSY;
        throw;
      }
    });
  };
  // Switching a new file to WAL upgrades a read lock to a write lock, where SQLite answers
  // SQLITE_BUSY at once instead of waiting (it could deadlock): stations opening a fresh
  // journal together try again, within the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + options.busy_timeout;
  for (;;) {
    auto opened = open_once();
    if (opened || !busy || std::chrono::steady_clock::now() >= deadline) return opened;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::expected<std::unique_ptr<Backend>, std::string> open_sqlite_reader_backend(const std::filesystem::path& path,
                                                                                const Options& options) {
  // A mistyped path makes nothing: SQLite's read-only open would fail too, but say less.
  std::error_code error;
  if (std::filesystem::status(path, error).type() == std::filesystem::file_type::not_found) {
    return std::unexpected(fmt::format("no production journal at {}", path.string()));
  }
  auto reader = open_reader(path, busy_millis(options.busy_timeout));
  if (!reader) return std::unexpected(reader.error());
  if (auto current = check_current(*reader); !current) return std::unexpected(current.error());
  return guarded([&]() -> std::expected<std::unique_ptr<Backend>, std::string> {
    return std::make_unique<SqliteBackend>(path, options, std::move(*reader));
  });
}

}  // namespace vx::journal
