#include "vx/base/log_buffer.hpp"

namespace vx::log {

void LogBuffer::push(LogEntry entry) {
  std::lock_guard lock(mutex_);
  while (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<LogEntry> LogBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void LogBuffer::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t LogBuffer::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string time_of_day(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  const long long s = seconds < 0 ? 0 : static_cast<long long>(seconds);
  return fmt::format("{:02}:{:02}:{:02}Z", (s / 3600) % 24, (s / 60) % 60, s % 60);
}

Hook capture_into(std::shared_ptr<LogBuffer> buffer) {
  return [buffer = std::move(buffer)](const Event& event) {
    if (event.message.empty()) return;
    buffer->push(LogEntry{time_of_day(event.time), event.level,
                          std::string(event.target), std::string(event.message)});
  };
}

}  // namespace vx::log
