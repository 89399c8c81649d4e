/*
 * Packs a completed connection into a job and keeps the current job in a slot guarded by a mutex.
 * Readers of the slot get a clone, so replacing or clearing the job does not disturb an attempt
 * already running. Clones share the tracker and the usage flag, while the container key is
 * duplicated for each.
 */
#include "vx/ulvo_flow/job.hpp"

namespace vx::ulvo_flow {

UlvoJob UlvoJob::clone() const {
  return UlvoJob{client, seed_uuid, tracker, values, report_usage, container_key.clone()};
}

UlvoJob make_ulvo_job(const ulvo::UlvoConnection& connection, std::string seed_uuid, ServerValues values,
                      const ulvo::ContainerKey& container_key, std::shared_ptr<station::StepTracker> tracker,
                      std::shared_ptr<ReportUsageFlag> report_usage) {
  if (!tracker) tracker = std::make_shared<station::StepTracker>();  // rows nobody shows, rather than none
  return UlvoJob{connection.client(), std::move(seed_uuid),    std::move(tracker),
                 std::move(values),   std::move(report_usage), container_key.clone()};
}

std::optional<UlvoJob> make_ulvo_job(const ConnectOutcome& outcome, std::shared_ptr<station::StepTracker> tracker,
                                     std::shared_ptr<ReportUsageFlag> report_usage) {
  // A failed connect_step can leave the connection and values filled, so the flag is tested along
  // with the parts; the parts are then dereferenced below.
  if (!outcome.connected || !outcome.connection || !outcome.container_key || !outcome.values) return std::nullopt;
  return make_ulvo_job(*outcome.connection, outcome.seed.seed_uuid, *outcome.values, *outcome.container_key,
                       std::move(tracker), std::move(report_usage));
}

void UlvoJobSlot::set(UlvoJob job) {
  // Locals are destroyed in reverse order, so with this declared first the mutex is free before
  // the old job's destructor runs. Swapping the two lines would run it under the lock.
  std::optional<UlvoJob> previous;  // released after the lock
  std::lock_guard lock(mutex_);
  previous.swap(job_);
  job_.emplace(std::move(job));
}

void UlvoJobSlot::clear() {
  std::optional<UlvoJob> previous;
  std::lock_guard lock(mutex_);
  previous.swap(job_);
}

std::optional<UlvoJob> UlvoJobSlot::copy() const {
  std::lock_guard lock(mutex_);
  if (!job_) return std::nullopt;
  return job_->clone();
}

// True only for the moment of the call; a caller that needs the job should test what copy()
// returns.
bool UlvoJobSlot::armed() const {
  std::lock_guard lock(mutex_);
  return job_.has_value();
}

}  // namespace vx::ulvo_flow
