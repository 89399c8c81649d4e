// An operation as a JSON object, shared by the jsonl listing and `show`.
#pragma once

#include <nlohmann/json.hpp>

#include "vx/journal/operation.hpp"

namespace vx::journal {

// Every field but the audit record, texts made valid UTF-8; an operation that has not
// ended has null for ended_at and duration_ms.
[[nodiscard]] nlohmann::ordered_json operation_record(const Operation& op);

// The duration as "12.345 s", "" for an operation that has not ended.
[[nodiscard]] std::string duration_text(const Operation& op);

}  // namespace vx::journal
