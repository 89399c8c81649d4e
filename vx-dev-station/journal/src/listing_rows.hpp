// One operation as each listing format prints it, shared by the listing built whole
// (format_operations) and the one written as it is read (OperationWriter).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vx/journal/operation.hpp"

namespace vx::journal {

// The table's header and which of its columns line up on the right.
[[nodiscard]] const std::vector<std::string>& table_header();
[[nodiscard]] const std::vector<bool>& table_right_aligned();
// The operation's cells, each on one line, "-" for an empty one.
[[nodiscard]] std::vector<std::string> table_row(const Operation& op);

// The CSV header record, CRLF included.
inline constexpr std::string_view kCsvHeader =
    "id,started_at,ended_at,station_id,flow,reader,chip_uid,card_uid,source,source_path,spid,fesn,result,failed_at,"
    "error,duration_ms\r\n";
// Appends the operation's CSV record.
void append_csv_row(std::string& out, const Operation& op);
// Appends the operation's JSON object and its line end.
void append_jsonl_row(std::string& out, const Operation& op);

// The error of a format that is none of the three.
[[nodiscard]] std::string unknown_format(std::string_view format);

}  // namespace vx::journal
