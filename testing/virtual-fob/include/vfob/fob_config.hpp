// FobConfig: the identity of one virtual fob (UID, ATR, card manager) and helpers to build
// valid ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vfob/card_manager_config.hpp"
#include "vfob/fob_applet_config.hpp"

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

// The electronic serial number a fob has unless configured: 10 ASCII digits, the last ten
// decimal digits of the UID read as one big-endian number (zeros in front).
[[nodiscard]] std::string default_fesn(std::span<const std::uint8_t> uid);

struct FobConfig {
  std::vector<std::uint8_t> uid = default_uid();
  std::vector<std::uint8_t> atr = default_atr();
  // Nothing: a bare chip that answers only the reader's UID command (and 6D00 / 6E00).
  // make_fob() fills it in for the set-ups that have a card manager.
  std::optional<CardManagerConfig> card_manager;
  // The fob's electronic serial number (ASCII), answered by the fob applet's GET DATA
  // 00 CA 00 0A; never written by personalization. Nothing: default_fesn(uid). Empty: the
  // fob has none (6A88).
  std::optional<std::string> fesn;
  // The fob applet make_fob() puts on the card (a VirtualFob built directly has none).
  FobAppletConfig applet;

  // Why this configuration cannot make a card (UID length, empty or over-long ATR, an FESN
  // over 255 characters, a card manager configuration problem), or nothing when it can.
  [[nodiscard]] std::optional<std::string> problem() const;
};

}  // namespace vfob
