// The listing formats of the command line.
#include "vx/station/journal/format.hpp"

#include <array>

#include <fmt/format.h>

#include "record_json.hpp"
#include "utf8.hpp"

namespace vx::station::journal {
namespace {

constexpr std::size_t kTableColumns = 9;
using TableRow = std::array<std::string, kTableColumns>;

const TableRow kTableHeader{"ID", "STARTED", "FLOW", "CHIP UID", "FESN", "SOURCE", "RESULT", "FAILED AT", "DURATION"};
// Numbers line up on the right.
constexpr std::array<bool, kTableColumns> kRightAligned{true, false, false, false, false, false, false, false, true};

std::string cell(std::string_view text) { return text.empty() ? std::string("-") : one_line(text); }

TableRow table_row(const Operation& op) {
  return {std::to_string(op.id),  cell(op.started_at), std::string(flow_name(op.flow)),     cell(op.chip_uid),
          cell(op.fesn),          cell(op.source),     std::string(result_name(op.result)), cell(op.failed_at),
          cell(duration_text(op))};
}

std::string table(const std::vector<Operation>& operations) {
  std::vector<TableRow> rows;
  rows.reserve(operations.size() + 1);
  rows.push_back(kTableHeader);
  for (const Operation& op : operations) rows.push_back(table_row(op));

  std::array<std::size_t, kTableColumns> widths{};
  for (const TableRow& row : rows) {
    for (std::size_t c = 0; c < kTableColumns; ++c) widths[c] = std::max(widths[c], code_points(row[c]));
  }
  std::string out;
  for (const TableRow& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < kTableColumns; ++c) {
      const std::size_t pad = widths[c] - code_points(row[c]);
      if (c > 0) line += "  ";
      if (kRightAligned[c]) line.append(pad, ' ');
      line += row[c];
      if (!kRightAligned[c]) line.append(pad, ' ');
    }
    // No trailing blanks when the last columns are short.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    out += '\n';
  }
  return out;
}

// RFC 4180: a field holding a comma, a quote or a line break is quoted, quotes doubled.
void csv_field(std::string& out, std::string_view text) {
  const std::string valid = valid_utf8(text);
  if (valid.find_first_of(",\"\r\n") == std::string::npos) {
    out += valid;
    return;
  }
  out += '"';
  for (const char c : valid) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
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
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ',';
      csv_field(out, fields[i]);
    }
    out += "\r\n";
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

}  // namespace vx::station::journal
