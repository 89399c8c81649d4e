// Reading the line's PostgreSQL journal: lists (from a cursor, a chunk at a time), one
// operation, the rows the figures count, the claims one at a time and the checks of
// `journal verify`. Each read is one read-only transaction; the figures' and the checks'
// reads, and a listing's passes, share one snapshot (REPEATABLE READ).
#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "container_uses.hpp"
#include "errors.hpp"
#include "keys.hpp"
#include "pg_rows.hpp"
#include "postgres_backend.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

using Snapshot = pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>;

// A query's $n placeholders and their values, added in order: the SQL holds fixed pieces only.
struct Bound {
  std::vector<std::string> values;
  // Stores the value and returns the placeholder for its position: the first call gives "$1", the
  // second "$2". The text is valid only in the statement that is run with this same Bound.
  std::string next(std::string value) {
    values.push_back(std::move(value));
    return fmt::format("${}", values.size());
  }
};

// The number of values depends on the filters in use, so they are passed as a run-time list and
// not as separate arguments.
pqxx::result exec_bound(pqxx::transaction_base& work, const std::string& sql, const Bound& bound) {
  return work.exec_params(sql, pqxx::prepare::make_dynamic_params(bound.values));
}

}  // namespace

namespace {

// Rows a listing fetches from its cursor at a time: the station holds one chunk, not the
// listing (a chunk of operations with audit records is a few megabytes).
constexpr std::size_t kListingChunk = 1000;

// The listing's query, its values in `bound`.
std::string list_sql(const Query& query, const std::optional<std::string>& since, Bound& bound) {
  // "WHERE true" lets each filter below add itself with AND, whichever of them are present.
  std::string sql = fmt::format("SELECT {}{} WHERE true", kPgOperationColumns,
                                query.include_audit ? kPgWithAudit : kPgWithoutAudit);
  if (since) sql += " AND o.started_at >= " + bound.next(*since);
  if (query.uid) {
    // Bound once and used twice: both comparisons name the same placeholder, so a fob is found by
    // either of its UIDs.
    const std::string uid = bound.next(uid_key(*query.uid));
    sql += fmt::format(" AND (o.chip_uid = {0} OR o.card_uid = {0})", uid);
  }
  if (query.result) sql += " AND o.result = " + bound.next(std::string(result_name(*query.result)));
  // Newest first. The id settles the order of operations that started at the same time, so a LIMIT
  // cuts at a definite row.
  sql += " ORDER BY o.started_at DESC, o.id DESC";
  // A limit of 0 means no limit. One above the largest bigint is treated the same way, as
  // PostgreSQL could not take it. The value travels as text, hence the cast: a limit of 20 with no
  // filters becomes "LIMIT $1::bigint".
  const bool all = query.limit == 0 || query.limit > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  if (!all) sql += " LIMIT " + bound.next(std::to_string(query.limit)) + "::bigint";
  return sql;
}

}  // namespace

// Runs the same listing once for each visitor and returns the rows seen by the last pass, or 0
// without passes. Visitors are called inside the open transaction, so they must not call this
// backend again: libpqxx allows one transaction at a time on a connection.
std::expected<std::size_t, std::string> PostgresBackend::each_operation(const Query& query,
                                                                       const std::optional<std::string>& since,
                                                                       std::span<const RowVisitor> passes) {
  Bound bound;
  const std::string declare = "DECLARE vx_listing NO SCROLL CURSOR FOR " + list_sql(query, since, bound);
  const std::string fetch = fmt::format("FETCH FORWARD {} FROM vx_listing", kListingChunk);
  return connection_.run([&](pqxx::connection& connection) -> std::expected<std::size_t, std::string> {
    // Every pass over one snapshot; the server keeps the rows behind a cursor for each.
    Snapshot work(connection);
    std::size_t visited = 0;
    for (const RowVisitor& visit : passes) {
      visited = 0;
      exec_bound(work, declare, bound);
      for (bool more = true; more;) {
        const auto rows = work.exec(fetch);
        // A chunk that is not full is the last. 2500 rows come as 1000, 1000 and 500; exactly 2000
        // need a third, empty fetch to find the end.
        more = rows.size() == kListingChunk;
        for (const auto& row : rows) {
          auto op = read_pg_operation(row);
          if (!op) return std::unexpected(op.error());
          ++visited;
          // A visitor that returns false ends its own pass only. The row it stopped at is already
          // counted, and the next pass starts again from the first row.
          if (!visit(*op)) {
            more = false;
            break;
          }
        }
      }
      // The next pass declares a cursor of the same name in the same transaction, which PostgreSQL
      // refuses while this one is open.
      work.exec0("CLOSE vx_listing");
    }
    return visited;
  });
}

std::expected<std::vector<Operation>, std::string> PostgresBackend::list(const Query& query,
                                                                        const std::optional<std::string>& since) {
  std::vector<Operation> operations;
  // The visitor gets a modifiable operation that is not used again after the call, so it can be
  // moved out instead of copied.
  const RowVisitor keep = [&](Operation& op) {
    operations.push_back(std::move(op));
    return true;
  };
  auto read = each_operation(query, since, std::span<const RowVisitor>(&keep, 1));
  if (!read) return std::unexpected(read.error());
  return operations;
}

std::expected<std::optional<Operation>, std::string> PostgresBackend::get(std::int64_t id) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<std::optional<Operation>, std::string> {
    pqxx::read_transaction work(connection);
    const auto rows =
        work.exec_params(fmt::format("SELECT {}{} WHERE o.id = $1", kPgOperationColumns, kPgWithAudit), id);
    // An unknown id is an empty optional, not an error; the error is left for a failed read or an
    // unreadable row.
    if (rows.empty()) return std::optional<Operation>{};
    auto op = read_pg_operation(rows[0]);
    if (!op) return std::unexpected(op.error());
    return std::optional<Operation>(std::move(*op));
  });
}

std::expected<std::vector<StatsRow>, std::string> PostgresBackend::stats_rows(const Period& period) {
  Bound bound;
  // As stats_read.cpp selects from the file: the flows that make a fob, the results that
  // end an operation, the period's rows.
  std::string sql =
      "SELECT o.id, o.started_at, o.station_id, o.reader, o.flow, o.chip_uid, o.result, o.failed_at, "
      "CASE WHEN o.result = 'success' THEN '' ELSE o.error END, o.duration_ms, o.source <> '', o.container_written, "
      "u.state FROM operations o LEFT JOIN usage_reports u ON u.operation_id = o.id "
      "WHERE o.flow IN ('provision', 'production', 'server-driven') "
      "AND o.result IN ('success', 'failed', 'interrupted') AND o.started_at < " +
      bound.next(format_utc(period.until));
  // The period includes its start and excludes its end, so an operation at the boundary of two
  // adjoining periods counts in the later one only.
  if (period.since) sql += " AND o.started_at >= " + bound.next(format_utc(*period.since));
  return connection_.run([&](pqxx::connection& connection) -> std::expected<std::vector<StatsRow>, std::string> {
    pqxx::read_transaction work(connection);
    const auto rows = exec_bound(work, sql, bound);
    std::vector<StatsRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      StatsRow row;
      row.id = r[0].as<std::int64_t>();
      const auto started = parse_utc(r[1].c_str());
      const auto flow = parse_flow(r[4].c_str());
      const auto result = parse_result(r[6].c_str());
      // One unreadable row fails the whole read, so the figures are not worked out from part of
      // the period.
      if (!started || !flow || !result) {
        return std::unexpected(unavailable(fmt::format("operation {} holds an unreadable start time", row.id)));
      }
      row.started_at = *started;
      row.station_id = r[2].as<std::string>();
      row.reader = r[3].as<std::string>();
      row.flow = *flow;
      row.chip_uid = r[5].as<std::string>();
      row.result = *result;
      row.failed_at = r[7].as<std::string>();
      row.error = r[8].as<std::string>();
      row.duration_ms = r[9].as<std::int64_t>();
      row.names_container = r[10].as<bool>();
      row.container_written = r[11].as<bool>();
      // The LEFT JOIN gives NULL for an operation without a usage report; the field then keeps its
      // default, which sets it apart from a pending report.
      if (!r[12].is_null()) row.usage_report = r[12].as<std::string>() == "sent" ? UsageState::Sent : UsageState::Pending;
      out.push_back(std::move(row));
    }
    return out;
  });
}

// Visits the claims with an id above after_seq, in ascending order, so a caller can go on from the
// last one it saw. The visitor runs inside the transaction and must not call this backend.
std::expected<std::size_t, std::string> PostgresBackend::each_claim(
    std::int64_t after_seq, const std::function<void(const ClaimEntry&)>& visit) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<std::size_t, std::string> {
    pqxx::read_transaction work(connection);
    const auto rows = work.exec_params(
        "SELECT c.id, c.spid, c.name, c.real_path, c.chip_uid, COALESCE(c.operation_id, 0), c.station_id, "
        "c.claimed_at, c.from_rows, COALESCE(o.result = 'started', false) "
        "FROM container_claims c LEFT JOIN operations o ON o.id = c.operation_id WHERE c.id > $1 ORDER BY c.id",
        after_seq);
    // One entry is reused for every row: a visitor that wants to keep a claim has to copy it. A
    // claim without an operation has operation_running false, from the COALESCE in the query.
    ClaimEntry entry;
    for (const auto& row : rows) {
      entry.claim = read_pg_claim(row);
      entry.operation_running = row[9].as<bool>();
      visit(entry);
    }
    return rows.size();
  });
}

// Rule breaches are listed in the result's problems, and the error is returned only when the
// journal could not be read.
std::expected<JournalVerification, std::string> PostgresBackend::verify() {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<JournalVerification, std::string> {
    // PostgreSQL keeps its pages, indexes, NOT NULL, UNIQUE and foreign keys itself; what is
    // left are the journal's own rules, over one snapshot.
    Snapshot work(connection);
    JournalVerification verification;
    verification.operations = work.exec1("SELECT count(*) FROM operations")[0].as<std::size_t>();
    verification.claims = work.exec1("SELECT count(*) FROM container_claims")[0].as<std::size_t>();
    const auto orphans = work.exec(
        "SELECT c.id, c.name, c.spid, c.chip_uid, c.operation_id FROM container_claims c "
        "WHERE c.operation_id > 0 AND NOT EXISTS (SELECT 1 FROM operations o WHERE o.id = c.operation_id) "
        "ORDER BY c.id");
    for (const auto& row : orphans) {
      verification.problems.push_back(
          {JournalProblemKind::ClaimWithoutOperation,
           fmt::format("claim {} of {} for fob {} names operation {}, which the journal does not hold",
                       row[0].as<std::int64_t>(),
                       container_text(claimed_container(row[2].c_str()), row[1].c_str()), row[3].c_str(),
                       row[4].as<std::int64_t>())});
    }
    // Every use of a container, keyed as the file's check keys them, sorted here.
    struct Use {
      std::string container, name, chip;
      std::int64_t operation_id;
      bool claim;
    };
    // Operations that wrote a container and claims are gathered into one list, since two fobs can
    // meet across the two tables as well as within one.
    std::vector<Use> uses;
    for (const auto& row :
         work.exec("SELECT flow, source, source_path, chip_uid, id FROM operations WHERE container_written")) {
      std::string key = container_of(row[0].c_str(), row[1].c_str(), row[2].c_str());
      // An operation from which no container can be told has nothing to compare and is left out.
      if (key.empty()) continue;
      uses.push_back({std::move(key), row[1].as<std::string>(), row[3].as<std::string>(), row[4].as<std::int64_t>(),
                      false});
    }
    for (const auto& row : work.exec("SELECT spid, name, chip_uid, COALESCE(operation_id, 0) FROM container_claims")) {
      uses.push_back({claimed_container(row[0].c_str()), row[1].as<std::string>(), row[2].as<std::string>(),
                      row[3].as<std::int64_t>(), true});
    }
    // Brings all uses of a container together, and within it those of each chip, a claim before
    // the operations. For one container, chip B's claim, chip A's operation 3 and chip A's claim
    // for operation 9 sort as A's claim, A's operation 3, B's claim.
    std::sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) {
      if (a.container != b.container) return a.container < b.container;
      if (a.chip != b.chip) return a.chip < b.chip;
      if (a.claim != b.claim) return a.claim;
      return a.operation_id < b.operation_id;
    });
    // The scan is given the list inside `verification`, so it has to be finished before that is
    // returned.
    TwoFobsScan scan(verification.problems);
    for (const Use& use : uses) scan.add(use.container, use.name, use.chip, use.operation_id, use.claim);
    scan.finish();
    return verification;
  });
}

}  // namespace vx::journal
