#include "vx/station/step_tracker.hpp"

#include <algorithm>

namespace vx::station {

void StepTracker::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void StepTracker::begin(std::string name) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(name), tracker_status::InProgress{}, false});
}

void StepTracker::set(const std::string& name, TrackerStatus status) {
  std::lock_guard lock(mutex_);
  const auto latest = std::find_if(entries_.rbegin(), entries_.rend(),
                                   [&](const TrackerEntry& entry) { return entry.name == name; });
  if (latest != entries_.rend()) {
    latest->status = std::move(status);
  } else {
    entries_.push_back({name, std::move(status), false});
  }
}

void StepTracker::fail(const std::string& name, std::string detail) {
  set(name, tracker_status::Failed{std::move(detail)});
}

void StepTracker::header(std::string name) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(name), tracker_status::Pending{}, true});
}

void StepTracker::failure_header(const std::string& message) {
  std::lock_guard lock(mutex_);
  entries_.push_back({"FAILURE: " + message, tracker_status::Failed{message}, true});
}

void StepTracker::stop_in_progress(const std::string& detail) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (std::holds_alternative<tracker_status::InProgress>(entry.status)) entry.status = tracker_status::Failed{detail};
  }
}

std::vector<TrackerEntry> StepTracker::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace vx::station
