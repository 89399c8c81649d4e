// Reading the journal: lists, one operation, a container folder's uses, and the backup copy.
#include <algorithm>
#include <limits>
#include <thread>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "errors.hpp"
#include "keys.hpp"
#include "rows.hpp"
#include "sqlite_backend.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {

std::expected<std::vector<Operation>, std::string> SqliteBackend::list(const Query& query,
                                                                      const std::optional<std::string>& since) {
  // Fixed pieces only; every value is bound.
  std::string sql =
      fmt::format("SELECT {}{} WHERE 1", kOperationColumns, query.include_audit ? kWithAudit : kWithoutAudit);
  if (since) sql += " AND o.started_at >= :since";
  if (query.uid) sql += " AND (o.chip_uid = :uid OR o.card_uid = :uid)";
  if (query.result) sql += " AND o.result = :result";
  sql += " ORDER BY o.started_at DESC, o.id DESC LIMIT :limit";

  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<std::vector<Operation>, std::string> {
    SQLite::Statement select(s.db, sql);
    if (since) select.bind(":since", *since);
    if (query.uid) select.bind(":uid", uid_key(*query.uid));
    if (query.result) select.bind(":result", std::string(result_name(*query.result)));
    const bool all = query.limit == 0 || query.limit > std::numeric_limits<std::int64_t>::max();
    select.bind(":limit", all ? std::int64_t{-1} : static_cast<std::int64_t>(query.limit));
    // Room for the whole journal at once when it is all asked for: growing a vector of a
    // hundred thousand operations step by step costs more than reading them.
    std::vector<Operation> operations;
    if (all && !since && !query.uid && !query.result) {
      operations.reserve(static_cast<std::size_t>(s.db.execAndGet("SELECT count(*) FROM operations").getInt64()));
    } else if (!all) {
      operations.reserve(std::min<std::size_t>(query.limit, 1024));
    }
    while (select.executeStep()) {
      auto op = read_operation(select);
      if (!op) return std::unexpected(op.error());
      operations.push_back(std::move(*op));
    }
    return operations;
  });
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
