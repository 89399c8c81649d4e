// The NFC Info tab: what the reader sees now.
#pragma once

#include "vx/station/nfc_state.hpp"

namespace vx::app::ui {

void draw_nfc_info_tab(const station::NfcState& state);

}  // namespace vx::app::ui
