/*
 * Formats log entries as text and picks a colour for each level; the copy text is built from the
 * single-line function, so both keep one format.
 */
#include "core/log_view.hpp"

#include <fmt/format.h>

namespace vx::app {

std::string log_line(const log::LogEntry& entry) {
  return fmt::format("[{}] {} {}", entry.time, log::level_name(entry.level), entry.message);
}

Rgb log_level_colour(log::Level level) {
  switch (level) {
    case log::Level::Error: return colour::kLogError;
    case log::Level::Warn: return colour::kLogWarn;
    case log::Level::Info: return colour::kLogInfo;
    case log::Level::Debug:
    // Debug and Trace share the fallback colour below, as would a value outside the enum.
    case log::Level::Trace: break;
  }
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
