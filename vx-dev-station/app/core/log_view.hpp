// The log panel's texts: one line per captured entry and the Copy text.
#pragma once

#include <span>
#include <string>

#include "core/look.hpp"
#include "vx/base/log_buffer.hpp"

namespace vx::app {

// "[07:05:09Z] INFO message" (the target is not shown).
[[nodiscard]] std::string log_line(const log::LogEntry& entry);
[[nodiscard]] Rgb log_level_colour(log::Level level);
// Every entry, oldest first, each line ended by a line feed.
[[nodiscard]] std::string log_copy_text(std::span<const log::LogEntry> entries);

}  // namespace vx::app
