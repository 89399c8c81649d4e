// One frame of the window: the log panel at the bottom, the tab list on the left and the
// selected tab in the middle.
#pragma once

#include "core/repaint.hpp"
#include "core/station_app.hpp"

namespace vx::app::ui {

void draw_station(StationApp& app, RepaintSchedule& repaint);

}  // namespace vx::app::ui
