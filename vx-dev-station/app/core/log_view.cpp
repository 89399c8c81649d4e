#include "core/log_view.hpp"

#include <fmt/format.h>

namespace vx::app {

std::string log_line(const log::LogEntry& entry) {
  return fmt::format("[{}] {} {}", entry.time, entry.level, entry.message);
}

Rgb log_level_colour(std::string_view level) {
  if (level == "ERROR") return colour::kLogError;
  if (level == "WARN") return colour::kLogWarn;
  if (level == "INFO") return colour::kLogInfo;
  return colour::kLogOther;
}

std::string log_copy_text(std::span<const log::LogEntry> entries) {
  std::string text;
  for (const auto& entry : entries) {
    text += log_line(entry);
    text += '\n';
  }
  return text;
}

}  // namespace vx::app
