// The Production (Files) tab: fob after fob from container files, with a large verdict.
#pragma once

#include "core/station_app.hpp"

namespace vx::app::ui {

void draw_production_files_tab(StationApp& app);

}  // namespace vx::app::ui
