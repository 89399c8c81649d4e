// Copies in and out of the line's PostgreSQL journal: an export of a station's journal into
// it (known by the operations' UUIDs, so a second export copies nothing new), and the backup
// of it into an SQLite file that reads anywhere.
#include <filesystem>

#include <fmt/format.h>

#include "errors.hpp"
#include "pg_rows.hpp"
#include "postgres_backend.hpp"
#include "sqlite_backend.hpp"

namespace vx::journal {
namespace {

using Snapshot = pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>;

// The owner of an operation copied in: no Journal of the line runs it.
constexpr const char* kExported = "exported";

// Operations read from the server, and handed to the SQLite copy, at a time; it bounds how many
// audit records backup() holds at once.
constexpr std::size_t kBatch = 500;

// Pages by id and not by offset: the caller passes the last id it saw and gets the next `limit`
// rows in ascending order. Taking the base transaction class lets a plain read and the backup's
// snapshot share it.
std::vector<Operation> operations_after(pqxx::transaction_base& work, std::int64_t after_id, std::size_t limit) {
  const auto rows = work.exec_params(
      fmt::format("SELECT {}{} WHERE o.id > $1 ORDER BY o.id LIMIT $2", kPgOperationColumns, kPgWithAudit), after_id,
      static_cast<std::int64_t>(limit));
  std::vector<Operation> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto op = read_pg_operation(row);
    // There is no error channel in the return type, so an unreadable row is thrown;
    // PgConnection::run turns it into the unavailable error.
    if (!op) throw std::runtime_error(op.error());
    out.push_back(std::move(*op));
  }
  return out;
}

// An empty record writes nothing and leaves one already held as it is. The upsert matters when a
// copy taken while running gets its end later: its earlier audit record is replaced, not refused.
void write_audit(pqxx::work& work, std::int64_t id, const std::string& audit_json) {
  if (audit_json.empty()) return;
  work.exec_params0(
      "INSERT INTO operation_audits (operation_id, audit_json) VALUES ($1, $2) "
      "ON CONFLICT (operation_id) DO UPDATE SET audit_json = EXCLUDED.audit_json",
      id, pg_text(audit_json));
}

}  // namespace

std::expected<std::vector<Operation>, std::string> PostgresBackend::operations_after(std::int64_t after_id,
                                                                                    std::size_t limit) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<std::vector<Operation>, std::string> {
    pqxx::read_transaction work(connection);
    // The qualifier is needed: unqualified, the name would find this member and not the helper
    // above.
    return journal::operations_after(work, after_id, limit);
  });
}

// Copies the whole batch in one transaction. The ids returned are this journal's own, one for each
// entry and in the same order, because the INSERT leaves op.id out and the database assigns a new
// one. Claims and usage reports imported afterwards have to name these ids.
std::expected<std::vector<std::int64_t>, std::string> PostgresBackend::import_operations(
    std::span<const Operation> operations, ExportCounts& counts) {
  // Counted apart from `counts`, which is added to only after the commit: a batch that fails and
  // is sent again is not counted twice.
  ExportCounts batch;
  auto taken = connection_.run([&](pqxx::connection& connection) -> std::expected<std::vector<std::int64_t>, std::string> {
    batch = ExportCounts{};
    pqxx::work work(connection);
    std::vector<std::int64_t> ids;
    ids.reserve(operations.size());
    for (const Operation& op : operations) {
      // The UUID is what recognizes a copy, so an operation without one cannot be taken. Returning
      // here destroys the transaction uncommitted, which also rolls back the entries before it.
      if (op.uuid.empty()) return std::unexpected(fmt::format("production journal: operation {} has no UUID", op.id));
      const auto inserted = work.exec_params(
          "INSERT INTO operations (uuid, started_at, ended_at, station_id, flow, reader, chip_uid, card_uid, source, "
          "source_path, spid, fesn, result, failed_at, error, duration_ms, owner, container_written, key_profile, "
          "kcv_enc, kcv_mac, kcv_dek) VALUES "
          "($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22) "
          "ON CONFLICT (uuid) DO NOTHING RETURNING id",
          op.uuid, op.started_at, op.ended_at, pg_text(op.station_id), std::string(flow_name(op.flow)),
          pg_text(op.reader), pg_text(op.chip_uid), pg_text(op.card_uid), pg_text(op.source), pg_text(op.source_path),
          pg_text(op.spid), pg_text(op.fesn), std::string(result_name(op.result)), pg_text(op.failed_at),
          pg_text(op.error), op.duration_ms, std::string(kExported), op.container_written, pg_text(op.keys.profile),
          pg_text(op.keys.kcv_enc), pg_text(op.keys.kcv_mac), pg_text(op.keys.kcv_dek));
      // RETURNING gives a row only for a real insert; an empty result means the UUID was already
      // there.
      if (!inserted.empty()) {
        const auto id = inserted[0][0].as<std::int64_t>();
        write_audit(work, id, op.audit_json);
        ids.push_back(id);
        ++batch.operations_copied;
        continue;
      }
      // FOR UPDATE holds the row until the commit, so the state tested below is still the state
      // the UPDATE overwrites. exec_params1 throws unless exactly one row comes back.
      const auto held = work.exec_params1(
          "SELECT id, result, owner, ended_at FROM operations WHERE uuid = $1::uuid FOR UPDATE", op.uuid);
      const auto id = held[0].as<std::int64_t>();
      ids.push_back(id);
      // A copy still running when it was copied takes the end its station recorded since;
      // the line may have taken it for interrupted meanwhile, its station not being there.
      const std::string result = held[1].as<std::string>();
      // A copy can still take an end if it is 'started', or if it is an exported one marked
      // 'interrupted' with no end time. An 'interrupted' row that has an end time was ended by its
      // station and stays closed.
      const bool open_copy = result == result_name(Result::Started) ||
                             (held[2].as<std::string>() == kExported && result == result_name(Result::Interrupted) &&
                              held[3].as<std::string>().empty());
      // Nothing is written when the held row is closed or the incoming one brings no news. With
      // 'interrupted' and no end time held, an incoming 'success' goes on to the UPDATE, while
      // another 'interrupted' without an end time counts as present, so repeating an export
      // changes nothing.
      if (!open_copy || op.result == Result::Started || (op.result == Result::Interrupted && op.ended_at.empty() &&
                                                         result == result_name(Result::Interrupted))) {
        ++batch.operations_present;
        continue;
      }
      // Only what can change while an operation runs is overwritten. The start, station, flow,
      // reader, chip, card and owner stay as first inserted, so the row remains an exported one.
      work.exec_params0(
          "UPDATE operations SET ended_at = $1, result = $2, failed_at = $3, error = $4, spid = $5, fesn = $6, "
          "duration_ms = $7, container_written = $8, source = $9, source_path = $10, key_profile = $11, "
          "kcv_enc = $12, kcv_mac = $13, kcv_dek = $14 WHERE id = $15",
          op.ended_at, std::string(result_name(op.result)), pg_text(op.failed_at), pg_text(op.error), pg_text(op.spid),
          pg_text(op.fesn), op.duration_ms, op.container_written, pg_text(op.source), pg_text(op.source_path),
          pg_text(op.keys.profile), pg_text(op.keys.kcv_enc), pg_text(op.keys.kcv_mac), pg_text(op.keys.kcv_dek), id);
      write_audit(work, id, op.audit_json);
      ++batch.operations_ended;
    }
    work.commit();
    return ids;
  });
  if (taken) {
    counts.operations_copied += batch.operations_copied;
    counts.operations_ended += batch.operations_ended;
    counts.operations_present += batch.operations_present;
  }
  return taken;
}

// A claim that clashes is reported, not treated as an error: the rest of the batch is still
// committed. operation_id must already be an id of this journal, with 0 stored as NULL for a claim
// that names no operation.
std::expected<void, std::string> PostgresBackend::import_claims(std::span<const ContainerClaim> claims,
                                                               ExportCounts& counts) {
  ExportCounts batch;
  auto imported = connection_.run([&](pqxx::connection& connection) -> std::expected<void, std::string> {
    batch = ExportCounts{};
    pqxx::work work(connection);
    for (const ContainerClaim& claim : claims) {
      const auto inserted = work.exec_params(
          "INSERT INTO container_claims (spid, name, real_path, chip_uid, operation_id, station_id, claimed_at, "
          "from_rows) VALUES ($1, $2, $3, $4, NULLIF($5::bigint, 0), $6, $7, $8) ON CONFLICT (spid) DO NOTHING "
          "RETURNING id",
          claim.spid, pg_text(claim.name), pg_text(claim.real_path), claim.chip_uid, claim.operation_id,
          pg_text(claim.station_id), claim.claimed_at, claim.from_rows);
      if (!inserted.empty()) {
        ++batch.claims_copied;
        continue;
      }
      // The SPID is taken. The same chip means this claim, or an equal one, is already here;
      // another chip means two journals gave one container to different fobs. The claim held here
      // is kept and the line added to the conflicts names both fobs.
      const auto held = work.exec_params1("SELECT chip_uid, station_id FROM container_claims WHERE spid = $1", claim.spid);
      if (held[0].as<std::string>() == claim.chip_uid) {
        ++batch.claims_present;
        continue;
      }
      batch.conflicts.push_back(fmt::format("container {} (SPID {}) went to fob {} here, but to fob {} ({}) in the "
                                            "target journal",
                                            claim.name, claim.spid, claim.chip_uid, held[0].as<std::string>(),
                                            held[1].as<std::string>()));
    }
    work.commit();
    return {};
  });
  if (imported) {
    counts.claims_copied += batch.claims_copied;
    counts.claims_present += batch.claims_present;
    // Conflicts are handed on only after the commit, like the counts, so a failed batch leaves no
    // lines in the caller's list.
    for (auto& line : batch.conflicts) counts.conflicts.push_back(std::move(line));
  }
  return imported;
}

// At most one report is kept for an operation. One already held stays untouched even if the
// incoming state or attempts differ, and counts as present.
std::expected<void, std::string> PostgresBackend::import_usage_reports(std::span<const UsageReport> reports,
                                                                      ExportCounts& counts) {
  ExportCounts batch;
  auto imported = connection_.run([&](pqxx::connection& connection) -> std::expected<void, std::string> {
    batch = ExportCounts{};
    pqxx::work work(connection);
    for (const UsageReport& report : reports) {
      const auto inserted = work.exec_params(
          "INSERT INTO usage_reports (operation_id, container, report_json, state, attempts, last_error, updated_at) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (operation_id) DO NOTHING RETURNING operation_id",
          report.operation_id, pg_text(report.container), pg_text(report.report_json),
          std::string(report.state == UsageState::Sent ? "sent" : "pending"), report.attempts,
          pg_text(report.last_error), report.updated_at);
      ++(inserted.empty() ? batch.usage_reports_present : batch.usage_reports_copied);
    }
    work.commit();
    return {};
  });
  if (imported) {
    counts.usage_reports_copied += batch.usage_reports_copied;
    counts.usage_reports_present += batch.usage_reports_present;
  }
  return imported;
}

// Copies operations first, then claims, then usage reports, since the last two refer to operations
// by id. An error while copying or finishing removes the partial file and leaves the target as it
// was.
std::expected<void, std::string> PostgresBackend::backup(const std::filesystem::path& target) {
  const auto failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("production journal backup to {} failed: {}", target.string(), why));
  };
  // Made beside the target and put in its place once whole: a reader never finds half a copy.
  std::filesystem::path partial = target;
  // "line.db" is written as "line.db.partial" in the same directory, which keeps the final rename
  // within one file system.
  partial += ".partial";
  std::error_code ignored;
  // Clears what an interrupted backup left behind. SQLite's side files have to go as well: a stale
  // journal or WAL next to a new database could be taken for its own.
  for (const char* side : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(partial.string() + side, ignored);
  Options options;
  options.station_id = station_id_;
  auto copy = open_sqlite_backend(partial, options);
  if (!copy) return failed(copy.error());
  // The cast holds only as long as open_sqlite_backend makes a SqliteBackend; finish_copy() below
  // is called through it.
  auto& sqlite = static_cast<SqliteBackend&>(**copy);
  auto copied = connection_.run([&](pqxx::connection& connection) -> std::expected<void, std::string> {
    // One snapshot for the whole copy, whatever the stations write meanwhile.
    Snapshot work(connection);
    ExportCounts counts;
    // Each round starts after the last id of the one before, until a read comes back empty. 1200
    // operations take reads of 500, 500 and 200, then an empty one.
    for (std::int64_t after = 0;;) {
      const auto batch = journal::operations_after(work, after, kBatch);
      if (batch.empty()) break;
      if (auto taken = sqlite.import_operations(batch, counts); !taken) return std::unexpected(taken.error());
      after = batch.back().id;
    }
    std::vector<ContainerClaim> claims;
    for (const auto& row : work.exec(fmt::format("SELECT {} FROM container_claims ORDER BY id", kPgClaimColumns))) {
      claims.push_back(read_pg_claim(row));
    }
    if (auto taken = sqlite.import_claims(claims, counts); !taken) return std::unexpected(taken.error());
    std::vector<UsageReport> reports;
    for (const auto& row : work.exec("SELECT operation_id, container, report_json, state, attempts, last_error, "
                                     "updated_at FROM usage_reports ORDER BY operation_id")) {
      reports.push_back(UsageReport{row[0].as<std::int64_t>(), row[1].as<std::string>(), row[2].as<std::string>(),
                                    row[3].as<std::string>() == "sent" ? UsageState::Sent : UsageState::Pending,
                                    row[4].as<int>(), row[5].as<std::string>(), row[6].as<std::string>()});
    }
    if (auto taken = sqlite.import_usage_reports(reports, counts); !taken) return std::unexpected(taken.error());
    return {};
  });
  // Runs only on a complete copy, and its failure takes the same path as a failed copy.
  if (copied) copied = sqlite.finish_copy();
  // Closes the SQLite database before its file is removed or renamed. `sqlite` refers to the
  // object destroyed here and must not be used below.
  copy->reset();
  if (!copied) {
    std::filesystem::remove(partial, ignored);
    return failed(copied.error());
  }
  std::error_code error;
  std::filesystem::rename(partial, target, error);
  if (error) return failed(error.message());
  return {};
}

}  // namespace vx::journal
