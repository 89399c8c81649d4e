// The usage reports of server-driven fobs: what was sent, and whether the key server took it.
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "errors.hpp"
#include "state.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

std::string state_name(UsageState state) { return state == UsageState::Sent ? "sent" : "pending"; }

}  // namespace

std::expected<void, std::string> Journal::record_usage_report(const UsageReport& report) {
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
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
    insert.bind(7, format_utc(s.now()));
    insert.exec();
    return {};
  });
}

std::expected<void, std::string> Journal::update_usage_report(std::int64_t operation_id, UsageState state,
                                                              const std::string& error) {
  State& s = *state_;
  if (auto writable = s.writable(); !writable) return std::unexpected(writable.error());
  const std::lock_guard lock(s.mutex);
  return guarded([&]() -> std::expected<void, std::string> {
    SQLite::Statement update(s.db,
                             "UPDATE usage_reports SET state = ?, attempts = attempts + 1, last_error = ?, "
                             "updated_at = ? WHERE operation_id = ?");
    update.bind(1, state_name(state));
    update.bind(2, error);
    update.bind(3, format_utc(s.now()));
    update.bind(4, operation_id);
    if (update.exec() == 0) {
      return std::unexpected(fmt::format("production journal: no usage report for operation {}", operation_id));
    }
    return {};
  });
}

std::expected<std::vector<UsageReport>, std::string> Journal::pending_usage_reports() const {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  return guarded([&]() -> std::expected<std::vector<UsageReport>, std::string> {
    SQLite::Statement select(s.db,
                             "SELECT operation_id, container, report_json, attempts, last_error, updated_at "
                             "FROM usage_reports WHERE state = 'pending' ORDER BY operation_id");
    std::vector<UsageReport> reports;
    while (select.executeStep()) {
      UsageReport report;
      report.operation_id = select.getColumn(0).getInt64();
      report.container = select.getColumn(1).getString();
      report.report_json = select.getColumn(2).getString();
      report.state = UsageState::Pending;
      report.attempts = select.getColumn(3).getInt();
      report.last_error = select.getColumn(4).getString();
      report.updated_at = select.getColumn(5).getString();
      reports.push_back(std::move(report));
    }
    return reports;
  });
}

}  // namespace vx::journal
