// The armed server job: what a reader thread needs to provision a fob from the key server
// instead of only identifying it, and the locked slot the window arms and empties.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vx/station/step_tracker.hpp"
#include "vx/ulvo/client.hpp"
#include "vx/ulvo/container_key.hpp"
#include "vx/ulvo_flow/connect_step.hpp"

namespace vx::ulvo_flow {

// The Report Usage switch: written by the window, read once per successful attempt.
using ReportUsageFlag = std::atomic<bool>;

// Move-only because of the key; clone() makes the explicit copy a reader thread takes.
struct UlvoJob {
  std::shared_ptr<ulvo::UlvoClient> client;  // a share of the connection's client
  std::string seed_uuid;
  std::shared_ptr<station::StepTracker> tracker;  // the rows the window shows for this flow; never null
  ServerValues values;
  std::shared_ptr<ReportUsageFlag> report_usage;  // null counts as cleared
  ulvo::ContainerKey container_key;

  [[nodiscard]] UlvoJob clone() const;
};

// A null tracker is replaced by a fresh one.
[[nodiscard]] UlvoJob make_ulvo_job(const ulvo::UlvoConnection& connection, std::string seed_uuid, ServerValues values,
                                    const ulvo::ContainerKey& container_key, std::shared_ptr<station::StepTracker> tracker,
                                    std::shared_ptr<ReportUsageFlag> report_usage);

// The job of a successful connect step; nothing unless it connected.
[[nodiscard]] std::optional<UlvoJob> make_ulvo_job(const ConnectOutcome& outcome, std::shared_ptr<station::StepTracker> tracker,
                                                   std::shared_ptr<ReportUsageFlag> report_usage);

// Holds at most one job under its own mutex. Emptying or replacing it never stops a job a
// reader thread already copied out.
class UlvoJobSlot {
 public:
  // Replaces any job in the slot.
  void set(UlvoJob job);
  void clear();
  // A copy of the job taken under the lock, or nothing when the slot is empty.
  [[nodiscard]] std::optional<UlvoJob> copy() const;
  [[nodiscard]] bool armed() const;

 private:
  mutable std::mutex mutex_;
  std::optional<UlvoJob> job_;
};

}  // namespace vx::ulvo_flow
