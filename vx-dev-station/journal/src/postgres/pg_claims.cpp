// Claims of containers in the line's database. The UNIQUE key on the SPID is what decides:
// of two stations inserting a claim for one container at the same instant, PostgreSQL lets
// one commit and makes the other wait for it, then skip its insert (ON CONFLICT DO NOTHING)
// and read the winner's claim instead. A claim at the same real path under another SPID
// has no key of its own: an advisory lock on the path serializes those.
#include <algorithm>

#include <fmt/format.h>

#include "errors.hpp"
#include "pg_rows.hpp"
#include "postgres_backend.hpp"

namespace vx::journal {
namespace {

// The claims that hold the container: by its SPID or its real path.
std::vector<ContainerClaim> holders(pqxx::work& work, const std::string& spid, const std::string& real_path) {
  const auto rows = work.exec_params(fmt::format("SELECT {} FROM container_claims WHERE spid = $1 OR "
                                                 "(real_path = $2 AND real_path <> '') ORDER BY id",
                                                 kPgClaimColumns),
                                     spid, real_path);
  std::vector<ContainerClaim> claims;
  for (const auto& row : rows) claims.push_back(read_pg_claim(row));
  return claims;
}

}  // namespace

std::expected<std::optional<ContainerClaim>, std::string> PostgresBackend::claim_container(
    const ClaimRequest& request, const std::string& spid, const std::string& claimed_at) {
  const std::string& chip = request.chip_uid.hex();
  const std::string real_path = pg_text(request.real_path);
  return connection_.run(
      [&](pqxx::connection& connection) -> std::expected<std::optional<ContainerClaim>, std::string> {
        pqxx::work work(connection);
        if (!real_path.empty()) work.exec_params("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", real_path);
        bool ours = false;
        for (ContainerClaim& claim : holders(work, spid, real_path)) {
          if (claim.chip_uid != chip) return std::optional<ContainerClaim>(std::move(claim));
          ours = ours || claim.spid == spid;
        }
        if (!ours) {
          const auto inserted = work.exec_params(
              "INSERT INTO container_claims (spid, name, real_path, chip_uid, operation_id, station_id, claimed_at) "
              "VALUES ($1, $2, $3, $4, NULLIF($5::bigint, 0), $6, $7) ON CONFLICT (spid) DO NOTHING RETURNING id",
              spid, pg_text(request.name), real_path, chip,
              std::max<std::int64_t>(request.operation_id, 0),
              pg_text(station_id_), claimed_at);
          if (inserted.empty()) {
            // Another station's claim committed first: the database kept it and refused ours.
            for (ContainerClaim& claim : holders(work, spid, real_path)) {
              if (claim.chip_uid != chip) return std::optional<ContainerClaim>(std::move(claim));
            }
          }
        }
        if (request.operation_id > 0) {
          work.exec_params0(
              "UPDATE operations SET container_written = true, source = $1, source_path = $2, "
              "spid = COALESCE(NULLIF(spid, ''), $3) WHERE id = $4",
              pg_text(request.name), real_path, spid, request.operation_id);
        }
        work.commit();
        return std::optional<ContainerClaim>{};
      });
}

std::expected<std::vector<ContainerClaim>, std::string> PostgresBackend::claims_after(std::int64_t after_seq) {
  return connection_.run([&](pqxx::connection& connection) -> std::expected<std::vector<ContainerClaim>, std::string> {
    pqxx::read_transaction work(connection);
    const auto rows = work.exec_params(
        fmt::format("SELECT {} FROM container_claims WHERE id > $1 ORDER BY id", kPgClaimColumns), after_seq);
    std::vector<ContainerClaim> claims;
    claims.reserve(rows.size());
    for (const auto& row : rows) claims.push_back(read_pg_claim(row));
    return claims;
  });
}

}  // namespace vx::journal
