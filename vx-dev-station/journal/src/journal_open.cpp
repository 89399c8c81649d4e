// Opening the journal: its folder, the connection's settings and the schema; or, for the
// readers, a connection that only reads.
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
#include "state.hpp"
#include "vx/base/host_name.hpp"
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

Journal::State::State(std::filesystem::path journal_path, Options journal_options, std::string station)
    : path(std::move(journal_path)),
      options(std::move(journal_options)),
      station_id(std::move(station)),
      db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_millis(options.busy_timeout)),
      owner(OwnerLock::folder_for(path)) {}

Journal::State::State(std::filesystem::path journal_path, Options journal_options, std::string station,
                      SQLite::Database reader)
    : path(std::move(journal_path)),
      options(std::move(journal_options)),
      station_id(std::move(station)),
      read_only(true),
      db(std::move(reader)),
      owner(OwnerLock::folder_for(path)) {}

Journal::Journal(std::unique_ptr<State> state) : state_(std::move(state)) {}
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

const std::filesystem::path& Journal::path() const { return state_->path; }
const std::string& Journal::station_id() const { return state_->station_id; }
bool Journal::read_only() const { return state_->read_only; }

std::expected<Journal, std::string> Journal::open(const std::filesystem::path& path, Options options) {
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  std::string station = options.station_id.empty() ? host_name() : options.station_id;
  if (auto folder = make_private_folder(path.parent_path()); !folder) return std::unexpected(folder.error());
  bool busy = false;  // SQLite answered SQLITE_BUSY ("database is locked")
  const auto open_once = [&]() -> std::expected<Journal, std::string> {
    busy = false;
    return guarded([&]() -> std::expected<Journal, std::string> {
      try {
        auto state = std::make_unique<State>(path, options, station);
        // Whose file it is first (in one snapshot, see check_ours): another program's
        // database is refused as it was found.
        if (auto ours = check_ours(state->db); !ours) return std::unexpected(ours.error());
        configure(state->db, state->options);
        if (auto migrated = migrate(state->db); !migrated) return std::unexpected(migrated.error());
        return Journal(std::move(state));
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

std::expected<Journal, std::string> Journal::open_read_only(const std::filesystem::path& path, Options options) {
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  // A mistyped path makes nothing: SQLite's read-only open would fail too, but say less.
  std::error_code error;
  if (std::filesystem::status(path, error).type() == std::filesystem::file_type::not_found) {
    return std::unexpected(fmt::format("no production journal at {}", path.string()));
  }
  auto reader = open_reader(path, busy_millis(options.busy_timeout));
  if (!reader) return std::unexpected(reader.error());
  if (auto current = check_current(*reader); !current) return std::unexpected(current.error());
  std::string station = options.station_id.empty() ? host_name() : options.station_id;
  return guarded([&]() -> std::expected<Journal, std::string> {
    return Journal(std::make_unique<State>(path, std::move(options), std::move(station), std::move(*reader)));
  });
}

}  // namespace vx::journal
