// One operation in full, for `journal show ID`.
#include <utility>

#include <fmt/format.h>

#include "record_json.hpp"
#include "utf8.hpp"
#include "vx/journal/format.hpp"

namespace vx::journal {
namespace {

constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

// The audit record as JSON when it parses, else as the text it is.
nlohmann::ordered_json audit_value(const std::string& audit_json) {
  const std::string valid = valid_utf8(audit_json);
  auto parsed = nlohmann::ordered_json::parse(valid, nullptr, false);
  if (parsed.is_discarded()) return valid;
  return parsed;
}

}  // namespace

std::string format_operation_detail(const Operation& op) {
  const std::pair<std::string_view, std::string> lines[] = {
      {"started", op.started_at},
      {"ended", op.ended_at},
      {"duration", duration_text(op)},
      {"station", op.station_id},
      {"flow", std::string(flow_name(op.flow))},
      {"result", std::string(result_name(op.result))},
      {"failed at", op.failed_at},
      {"error", op.error},
      {"reader", op.reader},
      {"chip UID", op.chip_uid},
      {"card UID", op.card_uid},
      {"source", op.source},
      {"source path", op.source_path},
      // Whether anything of the container reached the fob (its claim was taken), when it had one.
      {"written", op.source.empty() ? std::string() : op.container_written ? "yes" : "no, nothing was written"},
      {"SPID", op.spid},
      {"FESN", op.fesn},
      // Which keys it used: the key profile and the keys' check values, never a key.
      {"key profile", op.keys.profile},
      {"KCV ENC", op.keys.kcv_enc},
      {"KCV MAC", op.keys.kcv_mac},
      {"KCV DEK", op.keys.kcv_dek},
  };
  std::string out = fmt::format("Operation {}\n", op.id);
  for (const auto& [label, value] : lines) {
    out += fmt::format("  {:<12} {}\n", label, value.empty() ? std::string("-") : one_line(value));
  }
  if (op.audit_json.empty()) {
    out += "Audit record: none\n";
  } else {
    out += "Audit record:\n";
    const auto audit = audit_value(op.audit_json);
    out += audit.is_string() ? audit.get<std::string>() : audit.dump(2, ' ', false, kReplace);
    out += '\n';
  }
  return out;
}

std::string format_operation_json(const Operation& op) {
  nlohmann::ordered_json record = operation_record(op);
  record["audit"] = op.audit_json.empty() ? nlohmann::ordered_json(nullptr) : audit_value(op.audit_json);
  return record.dump(-1, ' ', false, kReplace);
}

}  // namespace vx::journal
