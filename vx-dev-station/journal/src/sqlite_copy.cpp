// Copies in and out of the SQLite file: the operations an export reads, and the imports that
// fill a copy of another journal (the backup of the line's PostgreSQL journal), which keep
// the ids, UUIDs and claim order of the journal copied.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "errors.hpp"
#include "rows.hpp"
#include "sqlite_backend.hpp"

namespace vx::journal {

// Reads one page in id order. The caller passes the last id it got to go on: with ids 3, 5 and 9,
// after_id 3 and limit 2 give 5 and 9. An empty page means nothing follows.
std::expected<std::vector<Operation>, std::string> SqliteBackend::operations_after(std::int64_t after_id,
                                                                                  std::size_t limit) {
  return guarded([&]() -> std::expected<std::vector<Operation>, std::string> {
    SQLite::Statement select(
        db, fmt::format("SELECT {}{} WHERE o.id > ? ORDER BY o.id LIMIT ?", kOperationColumns, kWithAudit));
    select.bind(1, after_id);
    // SQLite takes a negative LIMIT as no limit, so the largest size_t, which converts to -1,
    // reads all remaining rows.
    select.bind(2, static_cast<std::int64_t>(limit));
    std::vector<Operation> operations;
    while (select.executeStep()) {
      auto op = read_operation(select);
      // One row that cannot be read fails the whole page, so a copy never silently lacks an
      // operation.
      if (!op) return std::unexpected(op.error());
      operations.push_back(std::move(*op));
    }
    return operations;
  });
}

// Copies one batch in a single transaction: an exception before the commit leaves none of its rows
// behind. An operation whose id or UUID is already in the file is skipped and counted as present,
// so a batch can be run again.
std::expected<std::vector<std::int64_t>, std::string> SqliteBackend::import_operations(
    std::span<const Operation> operations, ExportCounts& counts) {
  return guarded([&]() -> std::expected<std::vector<std::int64_t>, std::string> {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // The owner is the fixed text 'copied' and takes no parameter, so from container_written on
    // the parameter number is one less than the column's: it is column 19 but parameter 18.
    SQLite::Statement insert(db,
                             "INSERT OR IGNORE INTO operations (id, uuid, started_at, ended_at, station_id, flow, "
                             "reader, chip_uid, card_uid, source, source_path, spid, fesn, result, failed_at, error, "
                             "duration_ms, owner, container_written, key_profile, kcv_enc, kcv_mac, kcv_dek) VALUES "
                             "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'copied', ?, ?, ?, ?, ?)");
    SQLite::Statement audit(db, "INSERT OR REPLACE INTO operation_audits (operation_id, audit_json) VALUES (?, ?)");
    std::vector<std::int64_t> ids;
    for (const Operation& op : operations) {
      insert.bind(1, op.id);
      insert.bind(2, op.uuid);
      insert.bind(3, op.started_at);
      insert.bind(4, op.ended_at);
      insert.bind(5, op.station_id);
      insert.bind(6, std::string(flow_name(op.flow)));
      insert.bind(7, op.reader);
      insert.bind(8, op.chip_uid);
      insert.bind(9, op.card_uid);
      insert.bind(10, op.source);
      insert.bind(11, op.source_path);
      insert.bind(12, op.spid);
      insert.bind(13, op.fesn);
      insert.bind(14, std::string(result_name(op.result)));
      insert.bind(15, op.failed_at);
      insert.bind(16, op.error);
      insert.bind(17, op.duration_ms);
      insert.bind(18, op.container_written ? 1 : 0);
      insert.bind(19, op.keys.profile);
      insert.bind(20, op.keys.kcv_enc);
      insert.bind(21, op.keys.kcv_mac);
      insert.bind(22, op.keys.kcv_dek);
      // exec() returns the number of rows changed: 1 for a new row, 0 when OR IGNORE skipped it.
      const bool copied = insert.exec() == 1;
      insert.reset();
      ++(copied ? counts.operations_copied : counts.operations_present);
      // A skipped operation keeps the audit record it has. A new one with an empty record gets no
      // audit row, which kWithAudit reads back as ''.
      if (copied && !op.audit_json.empty()) {
        audit.bind(1, op.id);
        audit.bind(2, op.audit_json);
        audit.exec();
        audit.reset();
      }
      // Skipped operations are listed too, so the result names the whole batch in its order, not
      // just the new rows.
      ids.push_back(op.id);
    }
    transaction.commit();
    return ids;
  });
}

// Copies claims with their sequence numbers, which become the row ids and so keep the order of
// claiming. A claim whose number or SPID hash is already there is skipped: the fob named first
// keeps the container.
std::expected<void, std::string> SqliteBackend::import_claims(std::span<const ContainerClaim> claims,
                                                             ExportCounts& counts) {
  return guarded([&]() -> std::expected<void, std::string> {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(db,
                             "INSERT OR IGNORE INTO container_claims (id, spid, name, real_path, chip_uid, "
                             "operation_id, station_id, claimed_at, from_rows) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const ContainerClaim& claim : claims) {
      insert.bind(1, claim.seq);
      insert.bind(2, claim.spid);
      insert.bind(3, claim.name);
      insert.bind(4, claim.real_path);
      insert.bind(5, claim.chip_uid);
      // Ids of 0 or below stand for a claim without an operation and are stored as NULL. The NULL
      // must be bound explicitly, because reset() keeps old bindings and the row would otherwise
      // take the previous claim's operation.
      if (claim.operation_id > 0) {
        insert.bind(6, claim.operation_id);
      } else {
        insert.bind(6);
      }
      insert.bind(7, claim.station_id);
      insert.bind(8, claim.claimed_at);
      insert.bind(9, claim.from_rows ? 1 : 0);
      ++(insert.exec() == 1 ? counts.claims_copied : counts.claims_present);
      insert.reset();
    }
    transaction.commit();
    return {};
  });
}

// operation_id is the primary key, so a report already in the file keeps its state and attempts.
// The table references operations(id), so where foreign keys are enforced the operations have to
// be imported first.
std::expected<void, std::string> SqliteBackend::import_usage_reports(std::span<const UsageReport> reports,
                                                                    ExportCounts& counts) {
  return guarded([&]() -> std::expected<void, std::string> {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(db,
                             "INSERT OR IGNORE INTO usage_reports (operation_id, container, report_json, state, "
                             "attempts, last_error, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (const UsageReport& report : reports) {
      insert.bind(1, report.operation_id);
      insert.bind(2, report.container);
      insert.bind(3, report.report_json);
      // These are the texts the schema uses; the partial index usage_reports_pending covers rows
      // with exactly 'pending'.
      insert.bind(4, std::string(report.state == UsageState::Sent ? "sent" : "pending"));
      insert.bind(5, report.attempts);
      insert.bind(6, report.last_error);
      insert.bind(7, report.updated_at);
      ++(insert.exec() == 1 ? counts.usage_reports_copied : counts.usage_reports_present);
      insert.reset();
    }
    transaction.commit();
    return {};
  });
}

// Leaving WAL moves the content of the -wal file into the main file and deletes it, so the copy is
// a single file. Call it after the imports have committed and with no other connection on the
// file, since SQLite needs it exclusively for the change.
std::expected<void, std::string> SqliteBackend::finish_copy() {
  return guarded([&]() -> std::expected<void, std::string> {
    db.exec("PRAGMA journal_mode = DELETE");
    return {};
  });
}

}  // namespace vx::journal
