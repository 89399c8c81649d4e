// The single-fob tabs: Provision, Re-install and Validate.
#pragma once

#include "core/station_app.hpp"

namespace vx::app::ui {

void draw_provision_tab(StationApp& app);
void draw_reinstall_tab(StationApp& app);
void draw_validate_tab(StationApp& app);

}  // namespace vx::app::ui
