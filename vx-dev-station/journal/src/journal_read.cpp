// Reading the journal: lists (whole, or a row at a time), one operation, a container folder's
// uses, and the backup copy.
#include <algorithm>
#include <limits>
#include <thread>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "errors.hpp"
#include "keys.hpp"
#include "rows.hpp"
#include "sqlite_backend.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {

namespace {

bool lists_all(const Query& query) {
  return query.limit == 0 || query.limit > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
}

// The listing's statement, its values bound: fixed pieces only in the SQL.
SQLite::Statement list_statement(SQLite::Database& db, const Query& query, const std::optional<std::string>& since) {
  std::string sql =
      fmt::format("SELECT {}{} WHERE 1", kOperationColumns, query.include_audit ? kWithAudit : kWithoutAudit);
  if (since) sql += " AND o.started_at >= :since";
  if (query.uid) sql += " AND (o.chip_uid = :uid OR o.card_uid = :uid)";
  if (query.result) sql += " AND o.result = :result";
  sql += " ORDER BY o.started_at DESC, o.id DESC LIMIT :limit";
  SQLite::Statement select(db, sql);
  if (since) select.bind(":since", *since);
  if (query.uid) select.bind(":uid", uid_key(*query.uid));
  if (query.result) select.bind(":result", std::string(result_name(*query.result)));
  select.bind(":limit", lists_all(query) ? std::int64_t{-1} : static_cast<std::int64_t>(query.limit));
  return select;
}

}  // namespace

std::expected<std::size_t, std::string> SqliteBackend::each_operation(const Query& query,
                                                                     const std::optional<std::string>& since,
                                                                     std::span<const RowVisitor> passes) {
  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<std::size_t, std::string> {
    // One statement reads one snapshot; passes after the first read the same one inside a
    // read transaction (WAL keeps it while stations write). It only reads: it ends rolled back.
    std::optional<SQLite::Transaction> snapshot;
    if (passes.size() > 1) snapshot.emplace(s.db);
    std::size_t visited = 0;
    for (const RowVisitor& visit : passes) {
      SQLite::Statement select = list_statement(s.db, query, since);
      visited = 0;
      while (select.executeStep()) {
        auto op = read_operation(select);
        if (!op) return std::unexpected(op.error());
        ++visited;
        if (!visit(*op)) break;
      }
    }
    return visited;
  });
}

std::expected<std::vector<Operation>, std::string> SqliteBackend::list(const Query& query,
                                                                      const std::optional<std::string>& since) {
  // Room for the whole journal at once when it is all asked for: growing a vector of a
  // hundred thousand operations step by step costs more than reading them.
  std::vector<Operation> operations;
  SqliteBackend& s = *this;
  auto reserved = guarded([&]() -> std::expected<void, std::string> {
    if (lists_all(query) && !since && !query.uid && !query.result) {
      operations.reserve(static_cast<std::size_t>(s.db.execAndGet("SELECT count(*) FROM operations").getInt64()));
    } else if (!lists_all(query)) {
      operations.reserve(std::min<std::size_t>(query.limit, 1024));
    }
    return {};
  });
  if (!reserved) return std::unexpected(reserved.error());
  const RowVisitor keep = [&](Operation& op) {
    operations.push_back(std::move(op));
    return true;
  };
  auto read = each_operation(query, since, std::span<const RowVisitor>(&keep, 1));
  if (!read) return std::unexpected(read.error());
  return operations;
}

std::expected<std::optional<Operation>, std::string> SqliteBackend::get(std::int64_t id) {
  SqliteBackend& s = *this;
  return guarded([&] { return fetch_operation(s.db, id); });
}

std::expected<void, std::string> SqliteBackend::backup(const std::filesystem::path& target) {
  SqliteBackend& s = *this;
  std::error_code ignored;
  if (std::filesystem::equivalent(target, s.path, ignored)) {
    return std::unexpected(
        fmt::format("production journal backup to {} failed: that is the journal itself", target.string()));
  }
  try {
    SQLite::Database copy(target.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    SQLite::Backup backup(copy, s.db);
    // The source is never busy in WAL mode; the copy may be, when another program has it open.
    const auto deadline = std::chrono::steady_clock::now() + s.busy_timeout;
    while (true) {
      const int step = backup.executeStep();
      if (step == SQLITE_DONE) break;
      if (std::chrono::steady_clock::now() >= deadline) throw SQLite::Exception(sqlite3_errstr(step), step);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The copy keeps a rollback journal, not WAL: it reads anywhere without -wal and -shm
    // files, on a read-only medium or from a folder the reader cannot write. A station that
    // opens it to write switches it to WAL again.
    copy.exec("PRAGMA journal_mode = DELETE");
  } catch (const std::exception& failure) {
    return std::unexpected(fmt::format("production journal backup to {} failed: {}", target.string(), failure.what()));
  }
  return {};
}

}  // namespace vx::journal
