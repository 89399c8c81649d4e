// The list of steps a production view shows (the Files tab's and the server-driven flow's):
// shared between the thread that does the work and the window that draws it, one mutex. A
// thread that writes it sends the window no message, so the window can ask to be woken on
// every change.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "vx/base/channel.hpp"

namespace vx::station {

namespace tracker_status {
struct Pending {
  bool operator==(const Pending&) const = default;
};
struct InProgress {
  bool operator==(const InProgress&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::string detail;
  bool operator==(const Failed&) const = default;
};
}  // namespace tracker_status
using TrackerStatus =
    std::variant<tracker_status::Pending, tracker_status::InProgress, tracker_status::Done, tracker_status::Failed>;

struct TrackerEntry {
  std::string name;
  TrackerStatus status;
  bool header = false;
  bool operator==(const TrackerEntry&) const = default;
};

class StepTracker {
 public:
  void clear();
  // Appends a step in progress.
  void begin(std::string name);
  // The latest step of that name gets the status; without one, the step is appended.
  void set(const std::string& name, TrackerStatus status);
  void fail(const std::string& name, std::string detail);
  // A bold line of its own (pending).
  void header(std::string name);
  // "FAILURE: {message}" as a failed header line.
  void failure_header(const std::string& message);
  // The run ended: every step still in progress failed with `detail` (none is left running).
  void stop_in_progress(const std::string& detail);
  // A copy to draw from: the lock is not held while drawing.
  [[nodiscard]] std::vector<TrackerEntry> snapshot() const;

  // `waker` runs after every change from now on (outside the lock, on the changing thread);
  // an empty one stops that.
  void wake_on_change(Waker waker);

 private:
  // Runs `change` on the entries under the lock, then the waker without it.
  template <class Change>
  void change(Change&& change);

  mutable std::mutex mutex_;
  std::vector<TrackerEntry> entries_;
  std::shared_ptr<const Waker> waker_;
};

}  // namespace vx::station
