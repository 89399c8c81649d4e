// Recording operations in the SQLite file: begin, end, and taking the ones of a gone station
// for interrupted.
#include <algorithm>
#include <map>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "errors.hpp"
#include "keys.hpp"
#include "operation_rules.hpp"
#include "rows.hpp"
#include "schema.hpp"
#include "sqlite_backend.hpp"
#include "vx/base/log.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {

// The row goes in as 'started' under this station's owner token. Those two columns are what
// mark_interrupted later reads, and the returned id is what end_operation takes.
std::expected<std::int64_t, std::string> SqliteBackend::begin(const OperationStart& start,
                                                             const std::string& started_at) {
  return guarded([&]() -> std::expected<std::int64_t, std::string> {
    // Fetched before the insert because the first call tries for the owner lock. A row visible
    // earlier than that would look like a gone station's to another station's mark_interrupted.
    const std::string& owner_token = owner.token();
    // One statement in its own transaction: the row is whole and synced, or not there.
    static const std::string kInsert = fmt::format(
        "INSERT INTO operations (started_at, station_id, flow, reader, chip_uid, card_uid, source, "
        "source_path, spid, fesn, result, owner, uuid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, {})",
        kNewUuidSql);
    SQLite::Statement insert(db, kInsert);
    insert.bind(1, started_at);
    insert.bind(2, station_id);
    insert.bind(3, std::string(flow_name(start.flow)));
    insert.bind(4, start.reader);
    insert.bind(5, start.chip_uid.hex());
    insert.bind(6, start.card_uid.hex());
    insert.bind(7, start.source);
    insert.bind(8, folder_key(start.source_path));
    insert.bind(9, start.spid);
    insert.bind(10, start.fesn);
    insert.bind(11, std::string(result_name(Result::Started)));
    insert.bind(12, owner_token);
    insert.exec();
    // SQLite keeps the last row id per connection, so an insert by another station in between does
    // not change it.
    return db.getLastInsertRowid();
  });
}

// Gives an empty optional when this call ended the operation, and the stored result name when it
// had ended before. An unknown id is an error.
std::expected<std::optional<std::string>, std::string> SqliteBackend::end_operation(std::int64_t id,
                                                                                  const OperationEnd& end,
                                                                                  const std::string& ended_at) {
  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<std::optional<std::string>, std::string> {
    // IMMEDIATE takes the write lock before the SELECT, so the result read below still holds when
    // the UPDATE runs.
    SQLite::Transaction transaction(s.db, SQLite::TransactionBehavior::IMMEDIATE);
    std::string started_at;
    {
      // The surrounding block finalizes this statement before the writes and the commit.
      SQLite::Statement find(s.db, "SELECT started_at, result FROM operations WHERE id = ?");
      find.bind(1, id);
      if (!find.executeStep()) return std::unexpected(fmt::format("production journal: no operation {}", id));
      started_at = find.getColumn(0).getString();
      std::string result = find.getColumn(1).getString();
      // Leaving without a commit rolls back. An operation already marked 'interrupted' keeps its
      // row, and the caller gets "interrupted".
      if (result != result_name(Result::Started)) return std::optional<std::string>(std::move(result));
    }
    // An empty spid or fesn keeps the stored one: NULLIF turns "" into NULL and COALESCE falls
    // back to the column. A row with spid "ab" ended with "" stays "ab", ended with "cd" it
    // becomes "cd".
    SQLite::Statement update(s.db,
                             "UPDATE operations SET ended_at = ?, result = ?, failed_at = ?, error = ?, "
                             "spid = COALESCE(NULLIF(?, ''), spid), fesn = COALESCE(NULLIF(?, ''), fesn), "
                             "duration_ms = ? WHERE id = ?");
    update.bind(1, ended_at);
    update.bind(2, std::string(result_name(end.result)));
    update.bind(3, end.failed_at);
    update.bind(4, end.error);
    update.bind(5, end.spid);
    update.bind(6, end.fesn);
    update.bind(7, millis_between(started_at, ended_at));
    update.bind(8, id);
    update.exec();
    if (!end.keys.empty()) {
      SQLite::Statement keys(s.db, "UPDATE operations SET key_profile = ?, kcv_enc = ?, kcv_mac = ?, kcv_dek = ? WHERE id = ?");
      keys.bind(1, end.keys.profile);
      keys.bind(2, end.keys.kcv_enc);
      keys.bind(3, end.keys.kcv_mac);
      keys.bind(4, end.keys.kcv_dek);
      keys.bind(5, id);
      keys.exec();
    }
    if (!end.audit_json.empty()) {
      SQLite::Statement audit(s.db, "INSERT OR REPLACE INTO operation_audits (operation_id, audit_json) VALUES (?, ?)");
      audit.bind(1, id);
      audit.bind(2, end.audit_json);
      audit.exec();
    }
    transaction.commit();
    return std::optional<std::string>{};
  });
}

// Gathers the ids first and changes the rows afterwards, so the SELECT does not step through rows
// being updated. An error part-way returns before the commit, and no mark stays.
std::expected<std::vector<Operation>, std::string> SqliteBackend::mark_interrupted() {
  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<std::vector<Operation>, std::string> {
    // The write lock first: no other station begins or finishes between the look and the change.
    SQLite::Transaction transaction(s.db, SQLite::TransactionBehavior::IMMEDIATE);
    const std::filesystem::path owners = OwnerLock::folder_for(s.path);
    std::vector<std::int64_t> gone;
    {
      SQLite::Statement running(s.db, "SELECT id, owner FROM operations WHERE result = 'started' ORDER BY id");
      // Remembers the answer per owner: three rows under one token cost one lock attempt.
      std::map<std::string, bool, std::less<>> owner_alive;
      while (running.executeStep()) {
        const std::string row_owner = running.getColumn(1).getString();
        auto [known, fresh] = owner_alive.try_emplace(row_owner, false);
        // Our own token is tested first. When our lock could not be taken there may be no file to
        // find, and alive() alone would give up our own running operations.
        if (fresh) known->second = s.owner.is_ours(row_owner) || OwnerLock::alive(owners, row_owner);
        if (!known->second) gone.push_back(running.getColumn(0).getInt64());
      }
    }
    std::vector<Operation> marked;
    // Only result and error change; ended_at and duration_ms stay as they were.
    SQLite::Statement update(s.db, "UPDATE operations SET result = ?, error = ? WHERE id = ?");
    for (const std::int64_t id : gone) {
      update.bind(1, std::string(result_name(Result::Interrupted)));
      update.bind(2, std::string(kStationStopped));
      update.bind(3, id);
      update.exec();
      // A statement that has run must be reset before it can be bound again for the next id.
      update.reset();
      // Read back after the update, so the returned operation shows the new result and error.
      auto op = fetch_operation(s.db, id);
      if (!op) return std::unexpected(op.error());
      if (*op) marked.push_back(std::move(**op));
    }
    transaction.commit();
    return marked;
  });
}

}  // namespace vx::journal
