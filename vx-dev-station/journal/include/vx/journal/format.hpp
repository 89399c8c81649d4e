// The journal as the command line prints it. Bytes that are not UTF-8 print as U+FFFD.
// listing.hpp writes the same listings a row at a time, as the journal is read.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vx/journal/operation.hpp"

namespace vx::journal {

// "table": aligned columns (id, started, flow, chip UID, FESN, source, result, failed at,
// duration); "csv": RFC 4180 with a header row; "jsonl": one JSON object per operation
// without its audit record. Any other format is an error naming the three.
[[nodiscard]] std::expected<std::string, std::string> format_operations(const std::vector<Operation>& operations,
                                                                        std::string_view format);

// One operation with its audit record, for `journal show ID`.
[[nodiscard]] std::string format_operation_detail(const Operation& operation);
// The same as one JSON object on one line (no line end), the audit record under "audit"
// (as JSON when it parses).
[[nodiscard]] std::string format_operation_json(const Operation& operation);

}  // namespace vx::journal
