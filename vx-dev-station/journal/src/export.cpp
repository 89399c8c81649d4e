// `journal export`: a station's journal copied into another, batch by batch, operations
// first (their ids in the target differ), then the claims and usage reports that name them.
#include "vx/journal/export.hpp"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "journal_state.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/location.hpp"

namespace vx::journal {
namespace {

// Bounds both the operations held in memory at a time and the size of one transaction in the
// target.
constexpr std::size_t kBatch = 500;

}  // namespace

// Stops at the first error, and batches the target has already taken stay there. Running the
// export again is how to go on: operations are known by UUID, so those already copied are not
// added twice.
std::expected<ExportCounts, std::string> Journal::export_to(Journal& target) const {
  if (!is_postgres_location(target.path().native())) {
    return std::unexpected(std::string("production journal: an export goes to a PostgreSQL journal (postgresql://...)"));
  }
  if (target.read_only()) return std::unexpected(std::string(kOpenedReadOnly));
  // Has to come before the lock below, which would otherwise take one mutex twice.
  if (&target == this) return std::unexpected(std::string("production journal: a journal cannot be exported into itself"));
  // Takes both mutexes without risk of deadlock against another export that locks them in the
  // other order; other calls on either handle wait until the export ends.
  const std::scoped_lock lock(state_->mutex, target.state_->mutex);
  Backend& from = *state_->backend;
  Backend& into = *target.state_->backend;
  ExportCounts counts;
  std::unordered_map<std::int64_t, std::int64_t> ids;  // this journal's operation id → the target's
  // The last id of a batch is where the next one starts, which relies on id order: 1200 operations
  // come as 500, 500 and 200, then an empty batch ends the loop.
  for (std::int64_t after = 0;;) {
    auto batch = from.operations_after(after, kBatch);
    if (!batch) return std::unexpected(batch.error());
    if (batch->empty()) break;
    auto taken = into.import_operations(*batch, counts);
    if (!taken) return std::unexpected(taken.error());
    for (std::size_t i = 0; i < batch->size(); ++i) ids.emplace((*batch)[i].id, (*taken)[i]);
    after = batch->back().id;
  }
  // An id that was not copied becomes 0. Claims are still handed on with it, while usage reports
  // are dropped below.
  const auto target_id = [&](std::int64_t id) {
    const auto found = ids.find(id);
    return found == ids.end() ? std::int64_t{0} : found->second;
  };
  auto claims = from.claims_after(0);
  if (!claims) return std::unexpected(claims.error());
  for (ContainerClaim& claim : *claims) claim.operation_id = target_id(claim.operation_id);
  if (auto taken = into.import_claims(*claims, counts); !taken) return std::unexpected(taken.error());
  auto reports = from.usage_reports(false);
  if (!reports) return std::unexpected(reports.error());
  std::vector<UsageReport> known;
  for (UsageReport& report : *reports) {
    report.operation_id = target_id(report.operation_id);
    if (report.operation_id > 0) known.push_back(std::move(report));
  }
  if (auto taken = into.import_usage_reports(known, counts); !taken) return std::unexpected(taken.error());
  return counts;
}

}  // namespace vx::journal
