// The Re-install tab: the applet of the fob placed is deleted and installed afresh.
#pragma once

#include "core/station_app.hpp"

namespace vx::app::ui {

void draw_reinstall_tab(StationApp& app);

}  // namespace vx::app::ui
