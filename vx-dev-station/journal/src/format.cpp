// The listing formats of the command line.
#include "vx/journal/format.hpp"

#include <array>

#include <fmt/format.h>

#include "record_json.hpp"
#include "text_table.hpp"
#include "utf8.hpp"

namespace vx::journal {
namespace {

const std::vector<std::string> kTableHeader{"ID",     "STARTED", "FLOW",      "CHIP UID", "FESN",
                                            "SOURCE", "RESULT",  "FAILED AT", "DURATION"};
// Numbers line up on the right.
const std::vector<bool> kRightAligned{true, false, false, false, false, false, false, false, true};

std::string cell(std::string_view text) { return text.empty() ? std::string("-") : one_line(text); }

std::vector<std::string> table_row(const Operation& op) {
  return {std::to_string(op.id),  cell(op.started_at), std::string(flow_name(op.flow)),     cell(op.chip_uid),
          cell(op.fesn),          cell(op.source),     std::string(result_name(op.result)), cell(op.failed_at),
          cell(duration_text(op))};
}

std::string table(const std::vector<Operation>& operations) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(operations.size() + 1);
  rows.push_back(kTableHeader);
  for (const Operation& op : operations) rows.push_back(table_row(op));
  return aligned_table(rows, kRightAligned);
}

std::string csv(const std::vector<Operation>& operations) {
  std::string out =
      "id,started_at,ended_at,station_id,flow,reader,chip_uid,card_uid,source,source_path,spid,fesn,result,failed_at,"
      "error,duration_ms\r\n";
  for (const Operation& op : operations) {
    const std::string id = std::to_string(op.id);
    const std::string duration = op.ended_at.empty() ? std::string() : std::to_string(op.duration_ms);
    const std::array<std::string_view, 16> fields{id,
                                                  op.started_at,
                                                  op.ended_at,
                                                  op.station_id,
                                                  flow_name(op.flow),
                                                  op.reader,
                                                  op.chip_uid,
                                                  op.card_uid,
                                                  op.source,
                                                  op.source_path,
                                                  op.spid,
                                                  op.fesn,
                                                  result_name(op.result),
                                                  op.failed_at,
                                                  op.error,
                                                  duration};
    csv_record(out, fields);
  }
  return out;
}

std::string jsonl(const std::vector<Operation>& operations) {
  std::string out;
  for (const Operation& op : operations) {
    out += operation_record(op).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> format_operations(const std::vector<Operation>& operations,
                                                          std::string_view format) {
  if (format == "table") return table(operations);
  if (format == "csv") return csv(operations);
  if (format == "jsonl") return jsonl(operations);
  return std::unexpected(fmt::format("unknown journal format '{}' (table, csv or jsonl)", format));
}

}  // namespace vx::journal
