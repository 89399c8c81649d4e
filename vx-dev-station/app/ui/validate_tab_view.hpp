// The Validate tab: the fob placed is read back and its signature checked.
#pragma once

#include "core/station_app.hpp"

namespace vx::app::ui {

void draw_validate_tab(StationApp& app);

}  // namespace vx::app::ui
