// What a Journal keeps its records in: the one interface of its two back ends, the SQLite
// file (sqlite_backend.hpp) and the PostgreSQL database of a line (postgres/). The Journal
// handle holds one behind its mutex, so a back end serves one call at a time; the rules
// both keep (the clock, the spool, read-only refusals, the lock) live in the handle.
//
// Every failure is a value: "production journal unavailable: <reason>" for the store's own
// failures, "production journal: ..." for a request the records refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vx/journal/export.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/stats.hpp"
#include "vx/journal/verify.hpp"

namespace vx::journal {

// A back end's visitor of the operations it reads: the operation is the reader's own until
// the visitor returns (list() moves it into its vector); false stops the pass.
using RowVisitor = std::function<bool(Operation&)>;

class Backend {
 public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend() = default;

  // Records the operation as started at `started_at` (format_utc), durably; its id.
  [[nodiscard]] virtual std::expected<std::int64_t, std::string> begin(const OperationStart& start,
                                                                       const std::string& started_at) = 0;
  // Nothing when it ended the operation now; the result it had when it had ended before.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> end_operation(
      std::int64_t id, const OperationEnd& end, const std::string& ended_at) = 0;
  // `spid` is the request's in lower case. Nothing: the fob holds the container now.
  [[nodiscard]] virtual std::expected<std::optional<ContainerClaim>, std::string> claim_container(
      const ClaimRequest& request, const std::string& spid, const std::string& claimed_at) = 0;
  [[nodiscard]] virtual std::expected<std::vector<ContainerClaim>, std::string> claims_after(std::int64_t after_seq) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> note_source(std::int64_t id, const std::string& source) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> mark_container_written(std::int64_t id) = 0;

  [[nodiscard]] virtual std::expected<void, std::string> record_usage_report(const UsageReport& report,
                                                                             const std::string& now) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> update_usage_report(std::int64_t operation_id,
                                                                             UsageState state,
                                                                             const std::string& error,
                                                                             const std::string& now) = 0;
  // Pending ones only, or every report (for an export), oldest first.
  [[nodiscard]] virtual std::expected<std::vector<UsageReport>, std::string> usage_reports(bool pending_only) = 0;
  [[nodiscard]] virtual std::expected<std::vector<Operation>, std::string> mark_interrupted() = 0;

  // `since` already in format_utc's text.
  [[nodiscard]] virtual std::expected<std::vector<Operation>, std::string> list(
      const Query& query, const std::optional<std::string>& since) = 0;
  // What list() selects, read a row at a time: one pass per visitor, all over one snapshot
  // of the journal. How many the last pass handed its visitor.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> each_operation(
      const Query& query, const std::optional<std::string>& since, std::span<const RowVisitor> passes) = 0;
  [[nodiscard]] virtual std::expected<std::optional<Operation>, std::string> get(std::int64_t id) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> backup(const std::filesystem::path& target) = 0;
  [[nodiscard]] virtual std::expected<std::vector<StatsRow>, std::string> stats_rows(const Period& period) = 0;
  [[nodiscard]] virtual std::expected<JournalVerification, std::string> verify() = 0;
  [[nodiscard]] virtual std::expected<std::size_t, std::string> each_claim(
      std::int64_t after_seq, const std::function<void(const ClaimEntry&)>& visit) = 0;
  // What an export reads: the operations after `after_id` in id order, with their audit
  // records and UUIDs, at most `limit`.
  [[nodiscard]] virtual std::expected<std::vector<Operation>, std::string> operations_after(std::int64_t after_id,
                                                                                            std::size_t limit) = 0;
  // What an export writes, each batch in one transaction, known by the operation's UUID: a
  // new one is copied, one held as started takes the end of the copy, one held otherwise is
  // left. The ids the operations have here, in the order given.
  [[nodiscard]] virtual std::expected<std::vector<std::int64_t>, std::string> import_operations(
      std::span<const Operation> operations, ExportCounts& counts) = 0;
  // Claims and usage reports whose operation_id is already this store's.
  [[nodiscard]] virtual std::expected<void, std::string> import_claims(std::span<const ContainerClaim> claims,
                                                                       ExportCounts& counts) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> import_usage_reports(std::span<const UsageReport> reports,
                                                                              ExportCounts& counts) = 0;

  // Where ends this store could not take wait (see Journal::spool_finish).
  [[nodiscard]] virtual std::filesystem::path spool_folder() const = 0;
};

}  // namespace vx::journal
