// The SQLite back end: the journal in one file on this station (WAL, synchronous=FULL), its
// spool and owner locks in folders beside it. The window and the command line may share the
// file; each holds its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>

#include "backend.hpp"
#include "owner_lock.hpp"

namespace vx::journal {

// "<journal>-spool": where ends the file could not take wait (see Journal::spool_finish).
[[nodiscard]] std::filesystem::path spool_folder_for(const std::filesystem::path& journal);

// Creates the file and its folder when missing and brings the schema up to date.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, std::string> open_sqlite_backend(
    const std::filesystem::path& path, const Options& options);
// An existing journal through a connection that only reads (Journal::open_read_only).
[[nodiscard]] std::expected<std::unique_ptr<Backend>, std::string> open_sqlite_reader_backend(
    const std::filesystem::path& path, const Options& options);

class SqliteBackend final : public Backend {
 public:
  SqliteBackend(std::filesystem::path journal_path, const Options& options);
  // Over a connection that only reads.
  SqliteBackend(std::filesystem::path journal_path, const Options& options, SQLite::Database reader);

  std::expected<std::int64_t, std::string> begin(const OperationStart& start, const std::string& started_at) override;
  std::expected<std::optional<std::string>, std::string> end_operation(std::int64_t id, const OperationEnd& end,
                                                                       const std::string& ended_at) override;
  std::expected<std::optional<ContainerClaim>, std::string> claim_container(const ClaimRequest& request,
                                                                            const std::string& spid,
                                                                            const std::string& claimed_at) override;
  std::expected<std::vector<ContainerClaim>, std::string> claims_after(std::int64_t after_seq) override;
  std::expected<void, std::string> note_source(std::int64_t id, const std::string& source) override;
  std::expected<void, std::string> mark_container_written(std::int64_t id) override;
  std::expected<void, std::string> record_usage_report(const UsageReport& report, const std::string& now) override;
  std::expected<void, std::string> update_usage_report(std::int64_t operation_id, UsageState state,
                                                       const std::string& error, const std::string& now) override;
  std::expected<std::vector<UsageReport>, std::string> usage_reports(bool pending_only) override;
  std::expected<std::vector<Operation>, std::string> mark_interrupted() override;
  std::expected<std::vector<Operation>, std::string> list(const Query& query,
                                                          const std::optional<std::string>& since) override;
  std::expected<std::size_t, std::string> each_operation(const Query& query, const std::optional<std::string>& since,
                                                         std::span<const RowVisitor> passes) override;
  std::expected<std::optional<Operation>, std::string> get(std::int64_t id) override;
  std::expected<void, std::string> backup(const std::filesystem::path& target) override;
  std::expected<std::vector<StatsRow>, std::string> stats_rows(const Period& period) override;
  std::expected<JournalVerification, std::string> verify() override;
  std::expected<std::size_t, std::string> each_claim(std::int64_t after_seq,
                                                     const std::function<void(const ClaimEntry&)>& visit) override;
  std::expected<std::vector<Operation>, std::string> operations_after(std::int64_t after_id,
                                                                      std::size_t limit) override;
  std::expected<std::vector<std::int64_t>, std::string> import_operations(std::span<const Operation> operations,
                                                                          ExportCounts& counts) override;
  std::expected<void, std::string> import_claims(std::span<const ContainerClaim> claims, ExportCounts& counts) override;
  std::expected<void, std::string> import_usage_reports(std::span<const UsageReport> reports,
                                                        ExportCounts& counts) override;
  std::filesystem::path spool_folder() const override { return spool_folder_for(path); }

  // After a copy made with the imports (a backup of another back end): the file keeps a
  // rollback journal rather than WAL, as SQLite's own backup copies do, so it reads anywhere.
  [[nodiscard]] std::expected<void, std::string> finish_copy();

  SQLite::Database& database() { return db; }

  std::filesystem::path path;
  std::chrono::milliseconds busy_timeout;
  std::string station_id;

 private:
  SQLite::Database db;
  OwnerLock owner;  // after db: released before the connection closes
};

}  // namespace vx::journal
