// The token PIN prompt: a modal over the whole window, whatever tab is selected, while a
// worker waits for a token's PIN.
#pragma once

#include "core/station_app.hpp"

namespace vx::app::ui {

// Waits while the close question is up (one modal at a time; closing cancels the request).
void draw_pin_prompt(StationApp& app);

}  // namespace vx::app::ui
