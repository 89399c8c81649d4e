// The read-only reads of the journal file: a connection opened for reading alone, the file's
// schema version checked, then the same columns the Journal's own reads select.
#include "vx/journal/read_only.hpp"

#include <algorithm>

#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "errors.hpp"
#include "rows.hpp"
#include "reader.hpp"
#include "postgres/pg_watch.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/location.hpp"

namespace vx::journal {
namespace {

// How long a read waits for a lock held by another connection, 5 seconds, before SQLite reports
// the file busy.
constexpr int kBusyMillis = 5000;

// Which file a path names now (nothing when none).
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  // Follows symbolic links, so a link pointed at another file counts as a replacement. A failure
  // of any kind, not just a missing file, yields nothing.
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  // Inode numbers are unique only within one file system, hence the device beside it.
  return std::pair{status.st_dev, status.st_ino};
}

}  // namespace

// A file's connection with the file it opened, or a database's listening connection.
struct ChangeWatch::Connection {
  std::filesystem::path path;
  std::pair<dev_t, ino_t> file{};
  // Either db or postgres is set, depending on the kind of location open() was given; file has a
  // meaning only with db.
  std::optional<SQLite::Database> db;
  std::unique_ptr<PgWatch> postgres;
};

ChangeWatch::ChangeWatch(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// Defaulted here, where Connection is complete. A moved-from watch holds a null connection_, which
// data_version() answers with an error.
ChangeWatch::ChangeWatch(ChangeWatch&&) noexcept = default;
ChangeWatch& ChangeWatch::operator=(ChangeWatch&&) noexcept = default;
ChangeWatch::~ChangeWatch() = default;

std::expected<ChangeWatch, std::string> ChangeWatch::open(const std::filesystem::path& journal) {
  if (is_postgres_location(journal.native())) {
    auto watch = PgWatch::open(journal.native());
    if (!watch) return std::unexpected(watch.error());
    auto connection = std::make_unique<Connection>();
    connection->path = journal;
    connection->postgres = std::move(*watch);
    return ChangeWatch(std::move(connection));
  }
  return guarded([&]() -> std::expected<ChangeWatch, std::string> {
    // The file's identity first: a file put in its place during the open is seen at the
    // next look, never taken for the one opened.
    const auto file = file_identity(journal);
    auto reader = open_reader(journal, kBusyMillis);
    if (!reader) return std::unexpected(reader.error());
    // Tested after the reader's own error, so a path that cannot be opened gets the more exact
    // reason. Without an identity, later looks would have nothing to compare with.
    if (!file) return std::unexpected(unavailable(fmt::format("{} was removed while it was opened", journal.string())));
    auto connection = std::make_unique<Connection>();
    connection->path = journal;
    connection->file = *file;
    // The connection is kept for the life of the watch because SQLite's data_version values can be
    // compared only within one connection.
    connection->db.emplace(std::move(*reader));
    return ChangeWatch(std::move(connection));
  });
}

std::expected<std::int64_t, std::string> ChangeWatch::data_version() {
  return guarded([&]() -> std::expected<std::int64_t, std::string> {
    if (!connection_) return std::unexpected(unavailable("no connection"));
    if (connection_->postgres) return connection_->postgres->data_version();
    // An open connection goes on reading the old file after its path is removed or renamed over,
    // and would report no change. An empty identity differs from any stored pair, so removal and
    // replacement both end here.
    if (file_identity(connection_->path) != connection_->file) {
      return std::unexpected(unavailable(fmt::format("{} was removed or replaced", connection_->path.string())));
    }
    // Changes when another connection commits to the file. Compare it for equality with the
    // previous look; it is no count of changes.
    return connection_->db->execAndGet("PRAGMA data_version").getInt64();
  });
}

std::expected<std::vector<Operation>, std::string> read_latest_operations(const std::filesystem::path& journal,
                                                                          std::size_t limit) {
  if (is_postgres_location(journal.native())) {
    auto opened = Journal::open_read_only(journal);
    if (!opened) return std::unexpected(opened.error());
    return opened->list(Query{.limit = limit});
  }
  return guarded([&]() -> std::expected<std::vector<Operation>, std::string> {
    auto reader = open_reader(journal, kBusyMillis);
    if (!reader) return std::unexpected(reader.error());
    SQLite::Database& db = *reader;
    // Newest first; operations with the same started_at are ordered by the higher id, so the limit
    // cuts at a definite place.
    SQLite::Statement select(
        db, fmt::format("SELECT {}{} ORDER BY o.started_at DESC, o.id DESC LIMIT :limit", kOperationColumns,
                        kWithoutAudit));
    // SQLite takes a negative LIMIT as none: the largest size_t becomes -1 here and selects every
    // row.
    select.bind(":limit", static_cast<std::int64_t>(limit));
    std::vector<Operation> operations;
    // Caps the memory taken up front: a limit of 50 reserves 50 entries, one of a million reserves
    // 1024 and the vector grows as rows arrive.
    operations.reserve(std::min<std::size_t>(limit, 1024));
    while (select.executeStep()) {
      auto op = read_operation(select);
      // One unreadable row fails the whole list; the operations read before it are dropped.
      if (!op) return std::unexpected(op.error());
      operations.push_back(std::move(*op));
    }
    return operations;
  });
}

std::expected<std::optional<Operation>, std::string> read_operation(const std::filesystem::path& journal,
                                                                    std::int64_t id) {
  if (is_postgres_location(journal.native())) {
    auto opened = Journal::open_read_only(journal);
    if (!opened) return std::unexpected(opened.error());
    return opened->get(id);
  }
  return guarded([&]() -> std::expected<std::optional<Operation>, std::string> {
    auto reader = open_reader(journal, kBusyMillis);
    if (!reader) return std::unexpected(reader.error());
    SQLite::Database& db = *reader;
    // An id without a row is a success holding an empty optional, so callers have to tell it from
    // an error.
    return fetch_operation(db, id);
  });
}

}  // namespace vx::journal
