/*
 * Renders an operation for output, as a JSON object and as a short duration text. Both take an
 * empty ended_at as the sign that the operation is still open, and then leave its duration out.
 */
#include "record_json.hpp"

#include <fmt/format.h>

#include "utf8.hpp"

namespace vx::journal {

// The object keeps insertion order, so the order of these assignments is the order of the keys in
// the output. Neither uuid nor audit_json is included.
nlohmann::ordered_json operation_record(const Operation& op) {
  const bool ended = !op.ended_at.empty();
  nlohmann::ordered_json record;
  record["id"] = op.id;
  // nlohmann's dump() throws by default on ill-formed UTF-8, so stored text is repaired first.
  record["started_at"] = valid_utf8(op.started_at);
  record["ended_at"] = ended ? nlohmann::ordered_json(valid_utf8(op.ended_at)) : nlohmann::ordered_json(nullptr);
  record["station_id"] = valid_utf8(op.station_id);
  record["flow"] = std::string(flow_name(op.flow));
  record["reader"] = valid_utf8(op.reader);
  record["chip_uid"] = valid_utf8(op.chip_uid);
  record["card_uid"] = valid_utf8(op.card_uid);
  record["source"] = valid_utf8(op.source);
  record["source_path"] = valid_utf8(op.source_path);
  record["container_written"] = op.container_written;
  record["spid"] = valid_utf8(op.spid);
  record["fesn"] = valid_utf8(op.fesn);
  record["result"] = std::string(result_name(op.result));
  record["failed_at"] = valid_utf8(op.failed_at);
  record["error"] = valid_utf8(op.error);
  record["duration_ms"] = ended ? nlohmann::ordered_json(op.duration_ms) : nlohmann::ordered_json(nullptr);
  record["key_profile"] = valid_utf8(op.keys.profile);
  record["kcv_enc"] = op.keys.kcv_enc;
  record["kcv_mac"] = op.keys.kcv_mac;
  record["kcv_dek"] = op.keys.kcv_dek;
  return record;
}

std::string duration_text(const Operation& op) {
  if (op.ended_at.empty()) return {};
  // The remainder is padded to three digits: 12345 ms gives "12.345 s" and 5 ms gives "0.005 s".
  return fmt::format("{}.{:03} s", op.duration_ms / 1000, op.duration_ms % 1000);
}

}  // namespace vx::journal
