// The bottom log panel: "Log", Copy, Clear and the captured lines, newest kept in view.
#pragma once

#include "vx/base/log_buffer.hpp"

namespace vx::app::ui {

// The panel's height for the current entries, so the bottom region fits its content.
[[nodiscard]] float log_panel_height(std::size_t entries);
void draw_log_panel(log::LogBuffer& buffer);

}  // namespace vx::app::ui
