// What the NFC Info tab shows for a fob or another card: grid rows with their text styles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/look.hpp"
#include "vx/station/nfc_state.hpp"

namespace vx::app {

struct GridRow {
  std::string label;
  std::string value;
  TextStyle value_style;
  bool operator==(const GridRow&) const = default;
};

// "0x30": a byte as two upper-case hex digits.
[[nodiscard]] std::string hex_byte_text(std::uint8_t value);
// "3 (SCP03)" or "2 (Unknown)".
[[nodiscard]] std::string scp_id_text(std::uint8_t scp_id);
// Green for an authenticated channel, orange for anything else.
[[nodiscard]] Rgb scp03_status_colour(const std::string& status);

[[nodiscard]] std::vector<GridRow> key_fob_rows(const station::KeyFobInfo& info);
[[nodiscard]] std::vector<GridRow> other_card_rows(const station::OtherCardInfo& info);

}  // namespace vx::app
