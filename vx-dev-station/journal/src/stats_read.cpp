// The one read of the journal file for the line's figures: a read-only connection, the
// columns the figures use (with each operation's usage report), the operations that count,
// the period's rows only.
#include <unordered_map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "errors.hpp"
#include "reader.hpp"
#include "sqlite_backend.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/location.hpp"
#include "vx/journal/stats.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

constexpr int kBusyMillis = 5000;

// The flows that make a fob and the results that end an operation, as stats.hpp counts them;
// compute_line_stats applies the same rule to whatever it is given.
constexpr std::string_view kSelect =
    "SELECT id, started_at, station_id, flow, chip_uid, result, failed_at, "
    // Only failures need their error text; a success's stays unread.
    "CASE WHEN result = 'success' THEN '' ELSE error END, duration_ms, source <> '', container_written, reader "
    "FROM operations "
    "WHERE flow IN ('provision', 'production', 'server-driven') "
    // The unary + keeps SQLite off the index for the end bound alone: for all time a scan of
    // the table is cheaper than an index walk with a table lookup per row.
    "AND result IN ('success', 'failed', 'interrupted') AND +started_at < :until";

// The usage reports by operation. Only server-driven fobs have one, so a separate read costs
// a line without them nothing, where a lookup per operation would cost every row.
std::unordered_map<std::int64_t, UsageState> usage_reports(SQLite::Database& db) {
  std::unordered_map<std::int64_t, UsageState> reports;
  SQLite::Statement select(db, "SELECT operation_id, state FROM usage_reports");
  while (select.executeStep()) {
    const bool sent = std::string_view(select.getColumn(1).getText()) == "sent";
    reports.emplace(select.getColumn(0).getInt64(), sent ? UsageState::Sent : UsageState::Pending);
  }
  return reports;
}

}  // namespace

std::expected<std::vector<StatsRow>, std::string> sqlite_read_stats_rows(const std::filesystem::path& journal,
                                                                         const Period& period) {
  return guarded([&]() -> std::expected<std::vector<StatsRow>, std::string> {
    auto reader = open_reader(journal, kBusyMillis);
    if (!reader) return std::unexpected(reader.error());
    SQLite::Database& db = *reader;
    // One snapshot for both reads, whatever other stations write meanwhile.
    SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
    const auto reports = usage_reports(db);

    // The stored times are format_utc's text, which sorts in time order: the index on
    // started_at bounds the read.
    std::string sql(kSelect);
    if (period.since) sql += " AND started_at >= :since";
    SQLite::Statement select(db, sql);
    select.bind(":until", format_utc(period.until));
    if (period.since) select.bind(":since", format_utc(*period.since));

    std::vector<StatsRow> rows;
    while (select.executeStep()) {
      StatsRow row;
      row.id = select.getColumn(0).getInt64();
      const auto started = parse_utc(select.getColumn(1).getText());
      const auto flow = parse_flow(select.getColumn(3).getText());
      const auto result = parse_result(select.getColumn(5).getText());
      if (!started || !flow || !result) {
        return std::unexpected(unavailable(fmt::format("operation {} holds an unreadable start time", row.id)));
      }
      row.started_at = *started;
      row.station_id = select.getColumn(2).getString();
      row.flow = *flow;
      row.chip_uid = select.getColumn(4).getString();
      row.result = *result;
      row.failed_at = select.getColumn(6).getString();
      row.error = select.getColumn(7).getString();
      row.duration_ms = select.getColumn(8).getInt64();
      row.names_container = select.getColumn(9).getInt() != 0;
      row.container_written = select.getColumn(10).getInt() != 0;
      row.reader = select.getColumn(11).getString();
      if (const auto report = reports.find(row.id); report != reports.end()) row.usage_report = report->second;
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

std::expected<std::vector<StatsRow>, std::string> read_stats_rows(const std::filesystem::path& journal,
                                                                  const Period& period) {
  if (!is_postgres_location(journal.native())) return sqlite_read_stats_rows(journal, period);
  auto opened = Journal::open_read_only(journal);
  if (!opened) return std::unexpected(opened.error());
  return opened->stats_rows(period);
}

std::expected<std::vector<StatsRow>, std::string> SqliteBackend::stats_rows(const Period& period) {
  return sqlite_read_stats_rows(path, period);
}

}  // namespace vx::journal
