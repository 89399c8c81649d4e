// The side panel: the product name and the tabs, grouped.
#pragma once

#include "core/station_app.hpp"

namespace vx::app::ui {

inline constexpr float kTabListWidth = 180;

void draw_tab_list(StationApp& app);

}  // namespace vx::app::ui
