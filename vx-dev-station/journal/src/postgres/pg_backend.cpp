// The PostgreSQL back end's connection, and the writes of operations: begin, end, the source
// and the container, usage reports, and taking the operations of gone stations for
// interrupted.
#include "postgres_backend.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <random>

#include <fmt/format.h>

#include "errors.hpp"
#include "keys.hpp"
#include "operation_rules.hpp"
#include "pg_rows.hpp"
#include "pg_schema.hpp"
#include "vx/base/log.hpp"

namespace vx::journal {
namespace {

// Marks an owner whose remaining text is an advisory lock key in decimal: "pg:42" stands for key
// 42.
constexpr std::string_view kOwnerPrefix = "pg:";

// Drawn at random from the positive 64-bit range, so two Journals on one database are very
// unlikely to share a key. With a shared key the second would wait in set_up for the first one's
// lock.
std::int64_t new_owner_key() {
  std::random_device device;
  std::uniform_int_distribution<std::int64_t> keys(1, std::numeric_limits<std::int64_t>::max());
  return keys(device);
}

// The advisory lock key of a row's owner; nothing for one of no live Journal's form.
std::optional<std::int64_t> owner_key_of(std::string_view owner) {
  if (!owner.starts_with(kOwnerPrefix)) return std::nullopt;
  owner.remove_prefix(kOwnerPrefix.size());
  std::int64_t key = 0;
  const auto [end, error] = std::from_chars(owner.data(), owner.data() + owner.size(), key);
  // The whole rest must be one number: "pg:" and "pg:42x" give no key, and mark_interrupted then
  // counts the owner as gone.
  if (error != std::errc{} || end != owner.data() + owner.size()) return std::nullopt;
  return key;
}

std::string state_name(UsageState state) { return state == UsageState::Sent ? "sent" : "pending"; }

// FNV-1a: a stable name for a database's spool folder (no secret: the URI holds no password).
std::uint64_t fnv1a(std::string_view text) {
  // Changing a constant here would give the same URI another spool folder.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // Without the cast, a byte above 0x7f would be sign-extended where char is signed, and the
    // hash would differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

// The hash is over the exact URI text, so one database written in two ways gets two folders.
std::filesystem::path postgres_spool_folder(const std::string& uri) {
  return default_journal_path().parent_path() / fmt::format("postgresql-{:016x}-spool", fnv1a(uri));
}

// Members are initialised in the order the class declares them: uri_ has to come before
// spool_folder_ and connection_, and owner_key_ before owner_. The callback holds this object's
// address, so the backend must stay where it was built.
PostgresBackend::PostgresBackend(std::string uri, const Options& options, bool read_only)
    : uri_(std::move(uri)),
      station_id_(options.station_id),
      read_only_(read_only),
      spool_folder_(options.spool_folder.empty() ? postgres_spool_folder(uri_) : options.spool_folder),
      owner_key_(new_owner_key()),
      owner_(fmt::format("{}{}", kOwnerPrefix, owner_key_)),
      connection_(uri_, [this](pqxx::connection& connection) { set_up(connection); }) {}

// Both the read-only setting and the advisory lock belong to the session and go with it, so a new
// connection needs them again.
void PostgresBackend::set_up(pqxx::connection& connection) {
  // Run outside a transaction block, so there is no commit to make and no rollback that could undo
  // the setting.
  pqxx::nontransaction session(connection);
  if (read_only_) {
    session.exec0("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
  } else {
    // Held for as long as the session lives: another station that finds this Journal's
    // running operations tells by this lock that it is still at work.
    session.exec_params("SELECT pg_advisory_lock($1)", owner_key_);
  }
}

// A read-only Journal may not change the schema, so it only checks it; a writing one migrates.
std::expected<void, std::string> PostgresBackend::connect_now() {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<void, std::string> {
    if (read_only_) return check_postgres_current(connection, uri_);
    return migrate_postgres(connection);
  });
}

std::expected<std::unique_ptr<Backend>, std::string> open_postgres_backend(const std::string& uri,
                                                                           const Options& options, bool read_only) {
  if (auto checked = check_postgres_uri(uri); !checked) return std::unexpected(checked.error());
  auto backend = std::make_unique<PostgresBackend>(uri, options, read_only);
  // Run before the backend is handed out, so a failed schema check or migration is an error of
  // opening and not of the first operation.
  if (auto connected = backend->connect_now(); !connected) return std::unexpected(connected.error());
  return backend;
}

// The row carries owner_, whose key set_up locks on the session; that pair lets another station
// see that the operation is still running.
std::expected<std::int64_t, std::string> PostgresBackend::begin(const OperationStart& start,
                                                               const std::string& started_at) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<std::int64_t, std::string> {
    pqxx::work work(connection);
    // RETURNING hands back the id from the insert itself, and exec_params1 throws unless exactly
    // one row comes back.
    const auto row = work.exec_params1(
        "INSERT INTO operations (started_at, station_id, flow, reader, chip_uid, card_uid, source, source_path, "
        "spid, fesn, result, owner) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id",
        started_at, pg_text(station_id_), std::string(flow_name(start.flow)), pg_text(start.reader),
        start.chip_uid.hex(), start.card_uid.hex(), pg_text(start.source), pg_text(folder_key(start.source_path)),
        pg_text(start.spid), pg_text(start.fesn), std::string(result_name(Result::Started)), owner_);
    // The id is returned only after the commit. The row already fetched stays readable, as the
    // result is held on the client.
    work.commit();
    return row[0].as<std::int64_t>();
  });
}

// Answers as the SQLite back end does: empty when this call ended the operation, the stored result
// name when it had ended before, an error for an unknown id.
std::expected<std::optional<std::string>, std::string> PostgresBackend::end_operation(std::int64_t id,
                                                                                    const OperationEnd& end,
                                                                                    const std::string& ended_at) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<std::optional<std::string>, std::string> {
    pqxx::work work(connection);
    // FOR UPDATE holds the row until the commit. A second station ending or marking the same
    // operation waits here, then finds the new result.
    const auto found = work.exec_params("SELECT started_at, result FROM operations WHERE id = $1 FOR UPDATE", id);
    if (found.empty()) return std::unexpected(fmt::format("production journal: no operation {}", id));
    std::string result = found[0][1].as<std::string>();
    // Leaving without a commit aborts the transaction, so the first recorded end stands.
    if (result != result_name(Result::Started)) return std::optional<std::string>(std::move(result));
    // An empty spid or fesn does not wipe the one stored at the start: NULLIF makes it NULL and
    // COALESCE keeps the column.
    work.exec_params0(
        "UPDATE operations SET ended_at = $1, result = $2, failed_at = $3, error = $4, "
        "spid = COALESCE(NULLIF($5, ''), spid), fesn = COALESCE(NULLIF($6, ''), fesn), duration_ms = $7 "
        "WHERE id = $8",
        ended_at, std::string(result_name(end.result)), pg_text(end.failed_at), pg_text(end.error), pg_text(end.spid),
        pg_text(end.fesn), millis_between(found[0][0].as<std::string>(), ended_at), id);
    // Keys and audit share the transaction with the result, so a failure in either leaves the
    // operation 'started' and not half ended.
    if (!end.keys.empty()) {
      work.exec_params0("UPDATE operations SET key_profile = $1, kcv_enc = $2, kcv_mac = $3, kcv_dek = $4 WHERE id = $5",
                        pg_text(end.keys.profile), pg_text(end.keys.kcv_enc), pg_text(end.keys.kcv_mac),
                        pg_text(end.keys.kcv_dek), id);
    }
    if (!end.audit_json.empty()) {
      work.exec_params0(
          "INSERT INTO operation_audits (operation_id, audit_json) VALUES ($1, $2) "
          "ON CONFLICT (operation_id) DO UPDATE SET audit_json = EXCLUDED.audit_json",
          id, pg_text(end.audit_json));
    }
    work.commit();
    return std::optional<std::string>{};
  });
}

// Finds the owners that no longer hold their advisory lock, marks their operations, and returns
// those as they now read. It is one transaction: an error on any row undoes the marks made before
// it.
std::expected<std::vector<Operation>, std::string> PostgresBackend::mark_interrupted() {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<std::vector<Operation>, std::string> {
    pqxx::work work(connection);
    // The rows locked first: no other station ends them between the look and the change.
    const auto running =
        work.exec("SELECT id, owner FROM operations WHERE result = 'started' ORDER BY id FOR UPDATE");
    // One lock query per owner, however many rows carry it.
    std::map<std::string, bool, std::less<>> owner_alive;
    std::vector<std::int64_t> gone;
    for (const auto& row : running) {
      const std::string owner = row[1].as<std::string>();
      auto [known, fresh] = owner_alive.try_emplace(owner, false);
      if (fresh) {
        // An owner of another form gives no key and keeps the false it was entered with, so its
        // rows count as gone.
        const auto key = owner_key_of(owner);
        // Has to come before the lock test: a session can take an advisory lock it already holds,
        // so trying our own key would succeed and mark our own running operations.
        if (owner == owner_) {
          known->second = true;
        } else if (key) {
          // Free when its session is gone; taken back at once when it was.
          const bool free = work.exec_params1("SELECT pg_try_advisory_xact_lock($1)", *key)[0].as<bool>();
          // A trial lock that was granted lasts until this transaction ends and needs no unlock
          // call.
          known->second = !free;
        }
      }
      if (!known->second) gone.push_back(row[0].as<std::int64_t>());
    }
    std::vector<Operation> marked;
    for (const std::int64_t id : gone) {
      // ended_at and duration_ms are left alone, so an interrupted row gets no end time here.
      work.exec_params0("UPDATE operations SET result = $1, error = $2 WHERE id = $3",
                        std::string(result_name(Result::Interrupted)), std::string(kStationStopped), id);
      // Read after the update so the result and error are the new ones; the row lock keeps the row
      // from being deleted meanwhile, so at(0) finds it.
      const auto row = work.exec_params(
          fmt::format("SELECT {}{} WHERE o.id = $1", kPgOperationColumns, kPgWithAudit), id);
      auto op = read_pg_operation(row.at(0));
      if (!op) return std::unexpected(op.error());
      marked.push_back(std::move(*op));
    }
    work.commit();
    return marked;
  });
}

// The condition on 'started' makes check and write one statement, so an operation ended by another
// station is not changed afterwards.
std::expected<void, std::string> PostgresBackend::note_source(std::int64_t id, const std::string& source) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<void, std::string> {
    pqxx::work work(connection);
    const auto updated =
        work.exec_params("UPDATE operations SET source = $1 WHERE id = $2 AND result = 'started'", pg_text(source), id);
    // No row matched: either the id is unknown or the operation has ended, and the error covers
    // both.
    if (updated.affected_rows() == 0) return std::unexpected(fmt::format("production journal: no running operation {}", id));
    work.commit();
    return {};
  });
}

// Can be repeated while the operation runs, since PostgreSQL counts a matched row even if the flag
// was already true.
std::expected<void, std::string> PostgresBackend::mark_container_written(std::int64_t id) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<void, std::string> {
    pqxx::work work(connection);
    const auto updated = work.exec_params(
        "UPDATE operations SET container_written = true WHERE id = $1 AND result = 'started'", id);
    if (updated.affected_rows() == 0) return std::unexpected(fmt::format("production journal: no running operation {}", id));
    work.commit();
    return {};
  });
}

// A second report for an operation replaces the first whole, attempts and state included, where
// update_usage_report adds to the count.
std::expected<void, std::string> PostgresBackend::record_usage_report(const UsageReport& report, const std::string& now) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<void, std::string> {
    pqxx::work work(connection);
    work.exec_params0(
        "INSERT INTO usage_reports (operation_id, container, report_json, state, attempts, last_error, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (operation_id) DO UPDATE SET container = EXCLUDED.container, "
        "report_json = EXCLUDED.report_json, state = EXCLUDED.state, attempts = EXCLUDED.attempts, "
        "last_error = EXCLUDED.last_error, updated_at = EXCLUDED.updated_at",
        report.operation_id, pg_text(report.container), pg_text(report.report_json), state_name(report.state),
        report.attempts, pg_text(report.last_error), now);
    work.commit();
    return {};
  });
}

std::expected<void, std::string> PostgresBackend::update_usage_report(std::int64_t operation_id, UsageState state,
                                                                      const std::string& error,
                                                                      const std::string& now) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<void, std::string> {
    pqxx::work work(connection);
    // The count is raised inside the statement, so two callers at once both count: 2 becomes 3,
    // then 4.
    const auto updated = work.exec_params(
        "UPDATE usage_reports SET state = $1, attempts = attempts + 1, last_error = $2, updated_at = $3 "
        "WHERE operation_id = $4",
        state_name(state), pg_text(error), now, operation_id);
    // The row must already exist from record_usage_report; this method does not create one.
    if (updated.affected_rows() == 0) {
      return std::unexpected(fmt::format("production journal: no usage report for operation {}", operation_id));
    }
    work.commit();
    return {};
  });
}

std::expected<std::vector<UsageReport>, std::string> PostgresBackend::usage_reports(bool pending_only) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<std::vector<UsageReport>, std::string> {
    pqxx::read_transaction work(connection);
    // Both queries must list the same columns in the same order, because the loop reads them by
    // position, with state at 6.
    const auto rows = work.exec(pending_only ? "SELECT operation_id, container, report_json, attempts, last_error, "
                                               "updated_at, state FROM usage_reports WHERE state = 'pending' "
                                               "ORDER BY operation_id"
                                             : "SELECT operation_id, container, report_json, attempts, last_error, "
                                               "updated_at, state FROM usage_reports ORDER BY operation_id");
    std::vector<UsageReport> reports;
    reports.reserve(rows.size());
    for (const auto& row : rows) {
      UsageReport report;
      report.operation_id = row[0].as<std::int64_t>();
      report.container = row[1].as<std::string>();
      report.report_json = row[2].as<std::string>();
      report.attempts = row[3].as<int>();
      report.last_error = row[4].as<std::string>();
      report.updated_at = row[5].as<std::string>();
      // Any text but "sent" reads as pending, the counterpart of state_name.
      report.state = row[6].as<std::string>() == "sent" ? UsageState::Sent : UsageState::Pending;
      reports.push_back(std::move(report));
    }
    return reports;
  });
}

}  // namespace vx::journal
