// The listing formats of the command line.
#include "vx/journal/format.hpp"

#include <array>

#include <fmt/format.h>

#include "listing_rows.hpp"
#include "record_json.hpp"
#include "text_table.hpp"
#include "utf8.hpp"

namespace vx::journal {
namespace {

// An empty value shows as "-", so a missing entry can be told from the space between columns.
std::string cell(std::string_view text) { return text.empty() ? std::string("-") : one_line(text); }

// Unlike the other two formats, the rows are all built before any text is, header first, because
// aligned_table takes them together.
std::string table(const std::vector<Operation>& operations) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(operations.size() + 1);
  rows.push_back(table_header());
  for (const Operation& op : operations) rows.push_back(table_row(op));
  return aligned_table(rows, table_right_aligned());
}

// No operations give the header alone, where jsonl gives an empty string.
std::string csv(const std::vector<Operation>& operations) {
  std::string out(kCsvHeader);
  for (const Operation& op : operations) append_csv_row(out, op);
  return out;
}

std::string jsonl(const std::vector<Operation>& operations) {
  std::string out;
  for (const Operation& op : operations) append_jsonl_row(out, op);
  return out;
}

}  // namespace

// The nine columns here, in table_right_aligned and in table_row go by position, so a new column
// needs an entry at the same place in all three. The list is built on the first call and the
// reference stays good for the rest of the run.
const std::vector<std::string>& table_header() {
  static const std::vector<std::string> header{"ID",     "STARTED", "FLOW",      "CHIP UID", "FESN",
                                               "SOURCE", "RESULT",  "FAILED AT", "DURATION"};
  return header;
}

const std::vector<bool>& table_right_aligned() {
  // Numbers line up on the right.
  static const std::vector<bool> right{true, false, false, false, false, false, false, false, true};
  return right;
}

// The flow and the result skip cell because their text comes from enum names, not from recorded
// input.
std::vector<std::string> table_row(const Operation& op) {
  return {std::to_string(op.id),  cell(op.started_at), std::string(flow_name(op.flow)),     cell(op.chip_uid),
          cell(op.fesn),          cell(op.source),     std::string(result_name(op.result)), cell(op.failed_at),
          cell(duration_text(op))};
}

// Appends to the caller's buffer, so rows can be written out as they are read instead of
// collecting the whole list.
void append_csv_row(std::string& out, const Operation& op) {
  // The id and the duration need named strings: fields holds only views, and a view of a temporary
  // would dangle before csv_record reads it.
  const std::string id = std::to_string(op.id);
  // Left empty until the operation has ended, since a number would read as a measured time.
  const std::string duration = op.ended_at.empty() ? std::string() : std::to_string(op.duration_ms);
  // The order has to match the columns of kCsvHeader; the compiler checks only that there are no
  // more than 16.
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

void append_jsonl_row(std::string& out, const Operation& op) {
  // An indent of -1 keeps the record on one line, and line breaks inside values come out escaped,
  // so one line is one operation. With replace, bytes that are not UTF-8 become the replacement
  // character; the default handler would throw.
  out += operation_record(op).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out += '\n';
}

// Names match exactly, so "CSV" is an error.
std::expected<std::string, std::string> format_operations(const std::vector<Operation>& operations,
                                                          std::string_view format) {
  if (format == "table") return table(operations);
  if (format == "csv") return csv(operations);
  if (format == "jsonl") return jsonl(operations);
  return std::unexpected(unknown_format(format));
}

std::string unknown_format(std::string_view format) {
  return fmt::format("unknown journal format '{}' (table, csv or jsonl)", format);
}

}  // namespace vx::journal
