// The NFC Info tab: what the reader sees now.
#pragma once

#include <optional>
#include <string>

#include "vx/station/nfc_state.hpp"

namespace vx::app::ui {

// `pin_wait`: the reader's identification waits for a token's PIN (the line said instead of
// "Reading card...").
void draw_nfc_info_tab(const station::NfcState& state, const std::optional<std::string>& pin_wait = std::nullopt);

}  // namespace vx::app::ui
