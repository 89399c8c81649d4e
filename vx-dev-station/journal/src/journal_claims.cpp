// Claims of containers: which fob each one belongs to, taken in one write transaction so
// that two stations sharing the journal can never both take one.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "errors.hpp"
#include "keys.hpp"
#include "sqlite_backend.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

// Records which chip holds each container and answers what is held. claim_container does the whole
// step in one transaction: it looks for rows with the same spid or file, stops at the first one
// held by another chip, and otherwise adds the claim and marks the operation. claims_after reads
// claims back in id order through the same column list and read_claim. note_source and
// mark_container_written touch only the operations table, and only while the operation's result is
// still 'started'.
constexpr std::string_view kClaimColumns =
    "id, spid, name, real_path, chip_uid, COALESCE(operation_id, 0), station_id, claimed_at, from_rows";

// Reads by position, so the indexes must follow the order of kClaimColumns; a column added in the
// middle there shifts the ones after it here. A claim without an operation arrives as 0, since the
// list turns NULL into 0.
ContainerClaim read_claim(SQLite::Statement& row) {
  ContainerClaim claim;
  claim.seq = row.getColumn(0).getInt64();
  claim.spid = row.getColumn(1).getString();
  claim.name = row.getColumn(2).getString();
  claim.real_path = row.getColumn(3).getString();
  claim.chip_uid = row.getColumn(4).getString();
  claim.operation_id = row.getColumn(5).getInt64();
  claim.station_id = row.getColumn(6).getString();
  claim.claimed_at = row.getColumn(7).getString();
  claim.from_rows = row.getColumn(8).getInt() != 0;
  return claim;
}

}  // namespace

// An empty optional means the container now belongs to this chip; a filled one is the claim
// another chip holds, and nothing was written. Asking again with the same chip and spid succeeds
// without a second row.
std::expected<std::optional<ContainerClaim>, std::string> SqliteBackend::claim_container(const ClaimRequest& request,
                                                                                         const std::string& spid,
                                                                                         const std::string& claimed_at) {
  const std::string& chip = request.chip_uid.hex();
  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<std::optional<ContainerClaim>, std::string> {
    // The write lock before the look: no other station claims between the look and the insert.
    SQLite::Transaction transaction(s.db, SQLite::TransactionBehavior::IMMEDIATE);
    // Set only by a row with this very spid. When the same chip holds the file under another spid,
    // the match is by real_path alone, this stays false, and a row for the new spid is still
    // inserted.
    bool ours = false;
    {
      // The test for an empty real_path keeps claims without a path from matching one another;
      // those are compared by spid only.
      SQLite::Statement held(s.db, fmt::format("SELECT {} FROM container_claims WHERE spid = ? OR "
                                               "(real_path = ? AND real_path <> '') ORDER BY id",
                                               kClaimColumns));
      held.bind(1, spid);
      held.bind(2, request.real_path);
      while (held.executeStep()) {
        ContainerClaim claim = read_claim(held);
        // Leaving here destroys the transaction uncommitted, which rolls it back and releases the
        // write lock.
        if (claim.chip_uid != chip) return std::optional<ContainerClaim>(std::move(claim));
        ours = ours || claim.spid == spid;
      }
    }
    if (!ours) {
      SQLite::Statement insert(s.db,
                               "INSERT INTO container_claims (spid, name, real_path, chip_uid, operation_id, "
                               "station_id, claimed_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
      insert.bind(1, spid);
      insert.bind(2, request.name);
      insert.bind(3, request.real_path);
      insert.bind(4, chip);
      // Left unbound, the parameter is NULL, which kClaimColumns reads back as 0.
      if (request.operation_id > 0) insert.bind(5, request.operation_id);
      insert.bind(6, s.station_id);
      insert.bind(7, claimed_at);
      insert.exec();
    }
    // Runs also when the claim was there already, so a repeated call still marks its operation. A
    // spid the row already has is kept; only a NULL or empty one is filled in.
    if (request.operation_id > 0) {
      // The row names the container the fob got, whatever was chosen first.
      SQLite::Statement written(s.db,
                                "UPDATE operations SET container_written = 1, source = ?, source_path = ?, "
                                "spid = COALESCE(NULLIF(spid, ''), ?) WHERE id = ?");
      written.bind(1, request.name);
      written.bind(2, request.real_path);
      written.bind(3, spid);
      written.bind(4, request.operation_id);
      written.exec();
    }
    transaction.commit();
    return std::optional<ContainerClaim>{};
  });
}

// The bound is exclusive: a caller that passes the seq of the last claim it saw gets just the
// later ones, and an empty vector when there are none.
std::expected<std::vector<ContainerClaim>, std::string> SqliteBackend::claims_after(std::int64_t after_seq) {
  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<std::vector<ContainerClaim>, std::string> {
    SQLite::Statement select(s.db, fmt::format("SELECT {} FROM container_claims WHERE id > ? ORDER BY id", kClaimColumns));
    select.bind(1, after_seq);
    std::vector<ContainerClaim> claims;
    while (select.executeStep()) claims.push_back(read_claim(select));
    return claims;
  });
}

// No row changed means either an unknown id or an operation that is no longer 'started'; both give
// the same error.
std::expected<void, std::string> SqliteBackend::note_source(std::int64_t id, const std::string& source) {
  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<void, std::string> {
    SQLite::Statement update(s.db, "UPDATE operations SET source = ? WHERE id = ? AND result = 'started'");
    update.bind(1, source);
    update.bind(2, id);
    if (update.exec() == 0) return std::unexpected(fmt::format("production journal: no running operation {}", id));
    return {};
  });
}

// Sets the flag alone. claim_container sets it too, together with the source and spid, and does
// not require the operation to be 'started'.
std::expected<void, std::string> SqliteBackend::mark_container_written(std::int64_t id) {
  SqliteBackend& s = *this;
  return guarded([&]() -> std::expected<void, std::string> {
    SQLite::Statement update(s.db, "UPDATE operations SET container_written = 1 WHERE id = ? AND result = 'started'");
    update.bind(1, id);
    if (update.exec() == 0) return std::unexpected(fmt::format("production journal: no running operation {}", id));
    return {};
  });
}

}  // namespace vx::journal
