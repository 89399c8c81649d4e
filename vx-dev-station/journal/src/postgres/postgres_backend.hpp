// The PostgreSQL back end: the line's journal in one database that every station shares,
// through a libpq connection URI. The same tables as the SQLite file; the database's own
// UNIQUE keys refuse a second fob for a container, and a station's running operations are
// told from a gone station's by an advisory lock its session holds (released by the server
// when the session ends, however it ends). The spool is a folder of this station.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend.hpp"
#include "pg_connection.hpp"

namespace vx::journal {

// Connects, and brings the schema up to date (unless `read_only`, where the database must
// hold a current journal and every transaction only reads).
[[nodiscard]] std::expected<std::unique_ptr<Backend>, std::string> open_postgres_backend(const std::string& uri,
                                                                                         const Options& options,
                                                                                         bool read_only);

// Where a station keeps the ends a database could not take: a folder beside the default
// journal path named for the database's address.
[[nodiscard]] std::filesystem::path postgres_spool_folder(const std::string& uri);

class PostgresBackend final : public Backend {
 public:
  PostgresBackend(std::string uri, const Options& options, bool read_only);

  // The first connection, made at open (so that an unreachable server stops the station
  // before any card work).
  [[nodiscard]] std::expected<void, std::string> connect_now();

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
  std::filesystem::path spool_folder() const override { return spool_folder_; }

 private:
  // Writes need a journal opened to write; readers' transactions only read.
  void set_up(pqxx::connection& connection);

  std::string uri_;
  std::string station_id_;
  bool read_only_;
  std::filesystem::path spool_folder_;
  // This Journal's advisory lock key, the `owner` of its rows; the same on every connection.
  std::int64_t owner_key_;
  std::string owner_;
  PgConnection connection_;
};

}  // namespace vx::journal
