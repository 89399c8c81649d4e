#include "vx/provision/audit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vx/base/hex.hpp"

namespace vx::provision {

std::string audit_json(const RunReport& report) {
  using Json = nlohmann::ordered_json;
  Json record;
  record["transaction_id"] = report.transaction_id;
  record["fob_uid"] = hex::encode(report.fob_uid);
  if (report.found_uid) record["found_uid"] = *report.found_uid;
  record["timestamp_iso8601"] = report.timestamp_iso8601;
  record["overall_result"] = report.failed ? "Failure" : "Success";
  record["stage_reached"] = std::string(variant_name(report.stage_reached));
  if (report.error) record["error"] = *report.error;
  if (report.sleep_mode) {
    Json sleep;
    sleep["before"] = report.sleep_mode->before;
    sleep["after"] = report.sleep_mode->after;
    sleep["written"] = report.sleep_mode->written;
    record["sleep_mode"] = std::move(sleep);
  }
  Json trace = Json::array();
  for (const auto& entry : report.apdu_trace) {
    Json item;
    item["direction"] = entry.direction == Direction::Tx ? "TX" : "RX";
    item["apdu"] = hex::encode(entry.apdu);
    item["sw"] = entry.sw ? Json::array({entry.sw->first, entry.sw->second}) : Json(nullptr);
    if (entry.label) item["label"] = *entry.label;
    trace.push_back(std::move(item));
  }
  record["apdu_trace"] = std::move(trace);
  // Texts that are not valid UTF-8 (a reader's odd name inside an error) are shown with
  // replacement characters rather than dropping the record.
  return record.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string sleep_mode_line(const SleepModeOutcome& outcome) {
  if (outcome.written) return fmt::format("enabled (0x{:04X} \u2192 0x{:04X})", outcome.before, outcome.after);
  return fmt::format("already enabled (0x{:04X})", outcome.before);
}

ProvisionSummary build_summary(RunReport report, const std::optional<ProvisionError>& error) {
  ProvisionSummary summary;
  summary.stage_name = std::string(wire_name(report.stage_reached));
  summary.transaction_id = report.transaction_id;
  summary.fob_uid = hex::encode(report.fob_uid);
  summary.audit_json = audit_json(report);
  if (error) summary.error = error->text();
  if (report.sleep_mode) summary.sleep_mode_line = sleep_mode_line(*report.sleep_mode);
  summary.apdu_count = report.apdu_trace.size();
  summary.success = !report.failed;
  return summary;
}

}  // namespace vx::provision
