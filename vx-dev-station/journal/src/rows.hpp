// Reading whole operations back from the journal's tables.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vx/journal/operation.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace vx::journal {

// What a query selects for read_operation, from "operations o": the row's columns, then
// the audit record (kWithAudit joins "operation_audits a"; kWithoutAudit reads it as '').
inline constexpr std::string_view kOperationColumns =
    "o.id, o.started_at, o.ended_at, o.station_id, o.flow, o.reader, o.chip_uid, o.card_uid, o.source, "
    "o.source_path, o.spid, o.fesn, o.result, o.failed_at, o.error, o.duration_ms, o.container_written, o.uuid, "
    "o.key_profile, o.kcv_enc, o.kcv_mac, o.kcv_dek";
inline constexpr std::string_view kWithAudit =
    ", COALESCE(a.audit_json, '') FROM operations o LEFT JOIN operation_audits a ON a.operation_id = o.id";
inline constexpr std::string_view kWithoutAudit = ", '' FROM operations o";

// The current row of a statement selecting the columns above. A flow or result this
// station does not know (a file edited by hand) is an error naming the operation.
[[nodiscard]] std::expected<Operation, std::string> read_operation(SQLite::Statement& row);

// One operation with its audit record; nothing when there is no such id.
[[nodiscard]] std::expected<std::optional<Operation>, std::string> fetch_operation(SQLite::Database& db,
                                                                                   std::int64_t id);

}  // namespace vx::journal
