// The captured log lines the window's log panel shows: a bounded list written from any
// thread and read or cleared by the window.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vx/base/log.hpp"

namespace vx::log {

struct LogEntry {
  std::string time;     // "07:05:09Z", UTC time of day
  Level level = Level::Info;  // shown by its name, level_name()
  std::string target;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};

class LogBuffer {
 public:
  static constexpr std::size_t kCapacity = 500;

  // Drops the oldest entry when full.
  void push(LogEntry entry);
  [[nodiscard]] std::vector<LogEntry> snapshot() const;
  void clear();
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<LogEntry> entries_;
};

// "HH:MM:SSZ" of the UTC time of day; times before 1970 count as midnight.
[[nodiscard]] std::string time_of_day(std::chrono::system_clock::time_point time);

// A pipeline hook that captures every event with a non-empty message into the buffer
// (fields are not captured).
[[nodiscard]] Hook capture_into(std::shared_ptr<LogBuffer> buffer);

}  // namespace vx::log
