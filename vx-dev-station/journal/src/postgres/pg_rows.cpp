/*
 * Turns rows fetched from PostgreSQL into the journal's own structs, and prepares text on its way
 * in. Both readers take fields by position, so the select lists in pg_rows.hpp and the indexes
 * here have to change together. An unknown flow or result name comes back as an error, while a
 * field that cannot be converted throws from libpqxx.
 */
#include "pg_rows.hpp"

#include <fmt/format.h>

#include "errors.hpp"
#include "utf8.hpp"

namespace vx::journal {

std::expected<Operation, std::string> read_pg_operation(const pqxx::row& row) {
  Operation op;
  op.id = row[0].as<std::int64_t>();
  op.started_at = row[1].as<std::string>();
  op.ended_at = row[2].as<std::string>();
  op.station_id = row[3].as<std::string>();
  const std::string flow = row[4].as<std::string>();
  op.reader = row[5].as<std::string>();
  op.chip_uid = row[6].as<std::string>();
  op.card_uid = row[7].as<std::string>();
  op.source = row[8].as<std::string>();
  op.source_path = row[9].as<std::string>();
  op.spid = row[10].as<std::string>();
  op.fesn = row[11].as<std::string>();
  const std::string result = row[12].as<std::string>();
  op.failed_at = row[13].as<std::string>();
  op.error = row[14].as<std::string>();
  op.duration_ms = row[15].as<std::int64_t>();
  op.container_written = row[16].as<bool>();
  op.uuid = row[17].as<std::string>();
  op.keys = {row[18].as<std::string>(), row[19].as<std::string>(), row[20].as<std::string>(),
             row[21].as<std::string>()};
  // Index 22 is the column that kPgWithAudit or kPgWithoutAudit appends after the 22 of
  // kPgOperationColumns, so a query needs one of the two.
  op.audit_json = row[22].as<std::string>();
  const auto known_flow = parse_flow(flow);
  const auto known_result = parse_result(result);
  if (!known_flow || !known_result) {
    return std::unexpected(unavailable(fmt::format("operation {} holds an unknown {} '{}'", op.id,
                                                   known_flow ? "result" : "flow", known_flow ? result : flow)));
  }
  op.flow = *known_flow;
  op.result = *known_result;
  return op;
}

ContainerClaim read_pg_claim(const pqxx::row& row) {
  ContainerClaim claim;
  claim.seq = row[0].as<std::int64_t>();
  claim.spid = row[1].as<std::string>();
  claim.name = row[2].as<std::string>();
  claim.real_path = row[3].as<std::string>();
  claim.chip_uid = row[4].as<std::string>();
  // The query's COALESCE turns a NULL operation_id into 0; as() would throw on the NULL.
  claim.operation_id = row[5].as<std::int64_t>();
  claim.station_id = row[6].as<std::string>();
  claim.claimed_at = row[7].as<std::string>();
  claim.from_rows = row[8].as<bool>();
  return claim;
}

std::string pg_text(std::string_view text) {
  // NUL is itself well-formed UTF-8, so it needs a pass of its own.
  std::string valid = valid_utf8(text);
  if (valid.find('\0') == std::string::npos) return valid;
  std::string out;
  // Each NUL grows from one byte to three, so the 8 spare bytes cover four of them.
  out.reserve(valid.size() + 8);
  for (const char c : valid) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vx::journal
