// The Provision tab: the container and certificates folders with the container's preview,
// then the run of the fob placed.
#pragma once

#include "core/station_app.hpp"

namespace vx::app::ui {

void draw_provision_tab(StationApp& app);

}  // namespace vx::app::ui
