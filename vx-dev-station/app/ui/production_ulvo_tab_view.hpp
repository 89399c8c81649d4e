// The Production (ULVO) tab: connect to the key server, then every fob placed is provisioned
// from it.
#pragma once

#include "core/station_app.hpp"

namespace vx::app::ui {

void draw_production_ulvo_tab(StationApp& app);

}  // namespace vx::app::ui
