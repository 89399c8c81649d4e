// Reading whole operations and claims back from the PostgreSQL journal's tables, and the text
// it stores: PostgreSQL keeps valid UTF-8 without NUL bytes, where the SQLite file keeps any.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <pqxx/pqxx>

#include "vx/journal/operation.hpp"

namespace vx::journal {

// What a query selects for read_pg_operation, from "operations o" (as rows.hpp's).
inline constexpr std::string_view kPgOperationColumns =
    "o.id, o.started_at, o.ended_at, o.station_id, o.flow, o.reader, o.chip_uid, o.card_uid, o.source, "
    "o.source_path, o.spid, o.fesn, o.result, o.failed_at, o.error, o.duration_ms, o.container_written, o.uuid::text, "
    "o.key_profile, o.kcv_enc, o.kcv_mac, o.kcv_dek";
inline constexpr std::string_view kPgWithAudit =
    ", COALESCE(a.audit_json, '') FROM operations o LEFT JOIN operation_audits a ON a.operation_id = o.id";
inline constexpr std::string_view kPgWithoutAudit = ", '' FROM operations o";

[[nodiscard]] std::expected<Operation, std::string> read_pg_operation(const pqxx::row& row);

inline constexpr std::string_view kPgClaimColumns =
    "id, spid, name, real_path, chip_uid, COALESCE(operation_id, 0), station_id, claimed_at, from_rows";
[[nodiscard]] ContainerClaim read_pg_claim(const pqxx::row& row);

// Text as PostgreSQL takes it: ill-formed UTF-8 and NUL bytes become U+FFFD.
[[nodiscard]] std::string pg_text(std::string_view text);

}  // namespace vx::journal
