// FobConfig: the identity of one virtual fob (UID, ATR, card manager) and helpers to build
// valid ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vfob/card_manager_config.hpp"

namespace vfob {

// 7-byte UID with the NXP manufacturer byte 04 first.
[[nodiscard]] std::vector<std::uint8_t> default_uid();

// Historical bytes of the default fob: ASCII "VXFOB-J3", in the style of a Java Card chip.
[[nodiscard]] std::vector<std::uint8_t> default_historical_bytes();

// The ATR a PC/SC contactless reader reports for an APDU-capable (T=CL) ISO 14443 card:
// 3B 8n 80 01 <n historical bytes> TCK, TCK = XOR of every byte from T0 on.
// Throws std::invalid_argument for more than 15 historical bytes.
[[nodiscard]] std::vector<std::uint8_t> make_contactless_atr(std::span<const std::uint8_t> historical);

// make_contactless_atr(default_historical_bytes()).
[[nodiscard]] std::vector<std::uint8_t> default_atr();

// ISO 14443 type A UIDs are 4, 7 or 10 bytes long.
[[nodiscard]] bool is_valid_uid_length(std::size_t size);

// The next UID after uid, counting up from the last byte (carry to the left) while the
// first byte stays unchanged; used when a swap asks for "some other fob".
[[nodiscard]] std::vector<std::uint8_t> next_uid(std::span<const std::uint8_t> uid);

struct FobConfig {
  std::vector<std::uint8_t> uid = default_uid();
  std::vector<std::uint8_t> atr = default_atr();
  // Nothing: a bare chip that answers only the reader's UID command (and 6D00 / 6E00).
  // make_fob() fills it in for the set-ups that have a card manager.
  std::optional<CardManagerConfig> card_manager;

  // Why this configuration cannot make a card (UID length, empty or over-long ATR, a card
  // manager configuration problem), or nothing when it can.
  [[nodiscard]] std::optional<std::string> problem() const;
};

}  // namespace vfob
