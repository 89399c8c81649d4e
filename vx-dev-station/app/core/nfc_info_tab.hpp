// The NFC Info tab: what it shows for a fob or another card, as grid rows with their text
// styles. Its state is the reader's own (station::NfcState), nothing of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/look.hpp"
#include "vx/station/nfc_state.hpp"

namespace vx::app {

// "0x30": a byte as two upper-case hex digits.
[[nodiscard]] std::string hex_byte_text(std::uint8_t value);
// "3 (SCP03)" or "2 (Unknown)".
[[nodiscard]] std::string scp_id_text(std::uint8_t scp_id);
// Green for an authenticated channel, orange for anything else.
[[nodiscard]] Rgb scp03_status_colour(const station::KeyFobInfo& info);

[[nodiscard]] std::vector<GridRow> key_fob_rows(const station::KeyFobInfo& info);
[[nodiscard]] std::vector<GridRow> other_card_rows(const station::OtherCardInfo& info);

}  // namespace vx::app
