// The usage reports of server-driven fobs: what was sent, and whether the key server took it.
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "errors.hpp"
#include "sqlite_backend.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

// Stores usage reports by operation and tracks how their sending went. A report is first written
// whole by record_usage_report; update_usage_report then changes its state, error and time after
// an attempt, and fails if no row was recorded before. usage_reports lists them in operation
// order, all or just the pending ones. The words returned here are what the table holds, and the
// queries and the reading loop below compare against the same literals, so they must change
// together.
std::string state_name(UsageState state) { return state == UsageState::Sent ? "sent" : "pending"; }

}  // namespace

// REPLACE drops a row that clashes on a unique key and inserts this one, so nothing of the old row
// survives: attempts becomes report.attempts and is not added to. The time stored is now, not
// report.updated_at.
std::expected<void, std::string> SqliteBackend::record_usage_report(const UsageReport& report, const std::string& now) {
  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<void, std::string> {
    SQLite::Statement insert(s.db,
                             "INSERT OR REPLACE INTO usage_reports (operation_id, container, report_json, state, "
                             "attempts, last_error, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, report.operation_id);
    insert.bind(2, report.container);
    insert.bind(3, report.report_json);
    insert.bind(4, state_name(report.state));
    insert.bind(5, report.attempts);
    insert.bind(6, report.last_error);
    insert.bind(7, now);
    insert.exec();
    return {};
  });
}

// The count goes up inside the UPDATE, with no read beforehand: a row at 2 attempts goes to 3,
// whether the new state is sent or pending. The error text is overwritten each time, so an empty
// one clears the last failure.
std::expected<void, std::string> SqliteBackend::update_usage_report(std::int64_t operation_id, UsageState state,
                                                                    const std::string& error, const std::string& now) {
  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<void, std::string> {
    SQLite::Statement update(s.db,
                             "UPDATE usage_reports SET state = ?, attempts = attempts + 1, last_error = ?, "
                             "updated_at = ? WHERE operation_id = ?");
    update.bind(1, state_name(state));
    update.bind(2, error);
    update.bind(3, now);
    update.bind(4, operation_id);
    if (update.exec() == 0) {
      return std::unexpected(fmt::format("production journal: no usage report for operation {}", operation_id));
    }
    return {};
  });
}

std::expected<std::vector<UsageReport>, std::string> SqliteBackend::usage_reports(bool pending_only) {
  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<std::vector<UsageReport>, std::string> {
    // Both queries list the same columns in the same order, so one loop reads either result. The
    // state comes last, which is why it is read from index 6 while attempts is at 3.
    SQLite::Statement select(s.db, pending_only ? "SELECT operation_id, container, report_json, attempts, last_error, "
                                                  "updated_at, state FROM usage_reports WHERE state = 'pending' "
                                                  "ORDER BY operation_id"
                                                : "SELECT operation_id, container, report_json, attempts, last_error, "
                                                  "updated_at, state FROM usage_reports ORDER BY operation_id");
    std::vector<UsageReport> reports;
    while (select.executeStep()) {
      UsageReport report;
      report.operation_id = select.getColumn(0).getInt64();
      report.container = select.getColumn(1).getString();
      report.report_json = select.getColumn(2).getString();
      // Any text other than "sent" reads as Pending, whereas the pending_only query matches
      // 'pending' exactly.
      report.state = select.getColumn(6).getString() == "sent" ? UsageState::Sent : UsageState::Pending;
      report.attempts = select.getColumn(3).getInt();
      report.last_error = select.getColumn(4).getString();
      report.updated_at = select.getColumn(5).getString();
      reports.push_back(std::move(report));
    }
    return reports;
  });
}

}  // namespace vx::journal
