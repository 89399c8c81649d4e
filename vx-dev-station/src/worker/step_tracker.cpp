/*
 * Holds the list of steps and headers with their statuses, for use from several threads. Edits go
 * through change, which alters the list under the mutex and then calls the waker; readers get a
 * copy from snapshot and never see a half-made edit.
 */
#include "vx/station/step_tracker.hpp"

#include <algorithm>

namespace vx::station {

template <class Change>
void StepTracker::change(Change&& change) {
  std::shared_ptr<const Waker> waker;
  {
    std::lock_guard lock(mutex_);
    change(entries_);
    // Copying the shared pointer keeps this waker alive if another thread replaces it meanwhile.
    // It is called after the lock is released, so a waker may call snapshot without deadlock.
    waker = waker_;
  }
  if (waker) (*waker)();
}

void StepTracker::wake_on_change(Waker waker) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, which change skips.
  waker_ = waker ? std::make_shared<const Waker>(std::move(waker)) : nullptr;
}

void StepTracker::clear() {
  change([](std::vector<TrackerEntry>& entries) { entries.clear(); });
}

void StepTracker::begin(std::string name) {
  change([&](std::vector<TrackerEntry>& entries) {
    entries.push_back({std::move(name), tracker_status::InProgress{}, false});
  });
}

void StepTracker::set(const std::string& name, TrackerStatus status) {
  change([&](std::vector<TrackerEntry>& entries) {
    // Searches from the end, so when a name was begun twice the newest entry changes and the
    // earlier one keeps its outcome.
    const auto latest = std::find_if(entries.rbegin(), entries.rend(),
                                     [&](const TrackerEntry& entry) { return entry.name == name; });
    if (latest != entries.rend()) {
      latest->status = std::move(status);
    } else {
      entries.push_back({name, std::move(status), false});
    }
  });
}

void StepTracker::fail(const std::string& name, std::string detail) {
  set(name, tracker_status::Failed{std::move(detail)});
}

void StepTracker::header(std::string name) {
  change([&](std::vector<TrackerEntry>& entries) {
    entries.push_back({std::move(name), tracker_status::Pending{}, true});
  });
}

void StepTracker::failure_header(const std::string& message) {
  change([&](std::vector<TrackerEntry>& entries) {
    entries.push_back({"FAILURE: " + message, tracker_status::Failed{message}, true});
  });
}

void StepTracker::stop_in_progress(const std::string& detail) {
  change([&](std::vector<TrackerEntry>& entries) {
    for (auto& entry : entries) {
      if (std::holds_alternative<tracker_status::InProgress>(entry.status)) entry.status = tracker_status::Failed{detail};
    }
  });
}

std::vector<TrackerEntry> StepTracker::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace vx::station
