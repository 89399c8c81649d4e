/*
 * Turns a fob's or another card's fields into labelled grid rows, in display order, with small
 * helpers formatting single bytes and choosing the status colour.
 */
#include "core/nfc_info_tab.hpp"

#include <fmt/format.h>

namespace vx::app {
namespace {

constexpr TextStyle kPlain{};
constexpr TextStyle kMono = mono();
constexpr TextStyle kAtr = mono(11);

}  // namespace

// Padded to two digits, so 5 gives "0x05".
std::string hex_byte_text(std::uint8_t value) { return fmt::format("0x{:02X}", value); }

std::string scp_id_text(std::uint8_t scp_id) {
  // fmt prints an unsigned byte as a number, not a character, so no cast is needed.
  return fmt::format("{} ({})", scp_id, scp_id == 3 ? "SCP03" : "Unknown");
}

// The colour follows the authenticated flag, not the status text shown beside it, so rewording
// that text cannot change the colour.
Rgb scp03_status_colour(const station::KeyFobInfo& info) {
  return info.authenticated ? colour::kFobFound : colour::kCaution;
}

std::vector<GridRow> key_fob_rows(const station::KeyFobInfo& info) {
  return {
      {"Reader:", info.reader, kPlain},
      {"Chip UID (7B):", info.chip_uid.hex(), kMono},
      {"Card UID (JCOP):", info.card_uid.hex(), kMono},
      {"ATR:", info.atr, kAtr},
      {"OEF ID:", info.oef_id, kPlain},
      {"Key Version:", hex_byte_text(info.key_version), kPlain},
      {"SCP ID:", scp_id_text(info.scp_id), kPlain},
      {"I-Parameter:", hex_byte_text(info.i_parameter), kPlain},
      {"Sequence Counter:", info.sequence_counter, kPlain},
      {"SCP03 Status:", info.scp03_status, coloured(scp03_status_colour(info))},
  };
}

std::vector<GridRow> other_card_rows(const station::OtherCardInfo& info) {
  return {
      {"Reader:", info.reader, kPlain},
      {"UID:", info.uid, kPlain},
      {"ATR:", info.atr, kAtr},
  };
}

}  // namespace vx::app
