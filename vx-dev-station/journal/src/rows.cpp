/*
 * Reads operations from the SQLite journal, either from a statement already stepped to a row or by
 * looking up a single id. Columns are taken by position, so a select list must keep the order the
 * reader expects, with the audit text last.
 */
#include "rows.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "errors.hpp"

namespace vx::journal {

std::expected<Operation, std::string> read_operation(SQLite::Statement& row) {
  Operation op;
  op.id = row.getColumn(0).getInt64();
  op.started_at = row.getColumn(1).getString();
  op.ended_at = row.getColumn(2).getString();
  op.station_id = row.getColumn(3).getString();
  const std::string flow = row.getColumn(4).getString();
  op.reader = row.getColumn(5).getString();
  op.chip_uid = row.getColumn(6).getString();
  op.card_uid = row.getColumn(7).getString();
  op.source = row.getColumn(8).getString();
  op.source_path = row.getColumn(9).getString();
  op.spid = row.getColumn(10).getString();
  op.fesn = row.getColumn(11).getString();
  const std::string result = row.getColumn(12).getString();
  op.failed_at = row.getColumn(13).getString();
  op.error = row.getColumn(14).getString();
  op.duration_ms = row.getColumn(15).getInt64();
  // SQLite has no boolean type; any non-zero integer counts as true.
  op.container_written = row.getColumn(16).getInt() != 0;
  op.uuid = row.getColumn(17).getString();
  op.keys = {row.getColumn(18).getString(), row.getColumn(19).getString(), row.getColumn(20).getString(),
             row.getColumn(21).getString()};
  op.audit_json = row.getColumn(22).getString();

  const auto known_flow = parse_flow(flow);
  const auto known_result = parse_result(result);
  // An unknown name fails the read instead of being mapped to a default. The flow is reported
  // first: if both are unknown, the message names just the flow.
  if (!known_flow || !known_result) {
    return std::unexpected(unavailable(fmt::format("operation {} holds an unknown {} '{}'", op.id,
                                                   known_flow ? "result" : "flow", known_flow ? result : flow)));
  }
  op.flow = *known_flow;
  op.result = *known_result;
  return op;
}

std::expected<std::optional<Operation>, std::string> fetch_operation(SQLite::Database& db, std::int64_t id) {
  SQLite::Statement query(db, fmt::format("SELECT {}{} WHERE o.id = ?", kOperationColumns, kWithAudit));
  // Parameters are numbered from 1, while the columns in read_operation count from 0.
  query.bind(1, id);
  // No row is not an error: the caller gets an empty optional, while a row that cannot be parsed
  // gives the error below.
  if (!query.executeStep()) return std::optional<Operation>{};
  auto op = read_operation(query);
  if (!op) return std::unexpected(op.error());
  return std::optional<Operation>(std::move(*op));
}

}  // namespace vx::journal
