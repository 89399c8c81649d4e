// CardManagerConfig: what the fob's card manager is made of (static keys, key version,
// challenge, sequence counter, platform identification, card UID), with its defaults.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vfob {

using Aes128Key = std::array<std::uint8_t, 16>;
using OefId = std::array<std::uint8_t, 2>;

// The card manager (issuer security domain): selected at power-up and by an empty SELECT.
inline constexpr std::array<std::uint8_t, 8> kIssuerSecurityDomainAid{0xA0, 0x00, 0x00, 0x01,
                                                                      0x51, 0x00, 0x00, 0x00};
// Its privileges as GET STATUS reports them (security domain, card lock / terminate, card
// reset, CVM management).
inline constexpr std::array<std::uint8_t, 3> kIssuerSecurityDomainPrivileges{0x9E, 0x00, 0x00};

struct StaticKeys {
  Aes128Key enc{};
  Aes128Key mac{};
  Aes128Key dek{};
  bool operator==(const StaticKeys&) const = default;
};

// The development keys of data/dev_profiles.toml (OEF ID A7 3C): 40..4F, 50..5F, 60..6F.
[[nodiscard]] StaticKeys development_keys();
inline constexpr OefId kDevelopmentOefId{0xA7, 0x3C};

// Where the OEF ID sits in the platform identification data (bytes 9 and 10).
inline constexpr std::size_t kOefIdOffset = 9;

// Platform identification data in the style of a JCOP chip, 15 bytes:
// FE 0D DF 28 0A "J3R1" <OEF ID> 01 05 20 24.
[[nodiscard]] std::vector<std::uint8_t> make_platform_data(OefId oef_id);

struct CardManagerConfig {
  StaticKeys keys = development_keys();
  std::uint8_t key_version = 0x30;  // 01..FF; INITIALIZE UPDATE P1 00 means "any"
  // Nothing: a fresh random challenge for every INITIALIZE UPDATE.
  std::optional<std::array<std::uint8_t, 8>> card_challenge;
  std::array<std::uint8_t, 10> diversification_data{};
  // 24 bits. The next INITIALIZE UPDATE reports this value, then it goes up by one (it stays
  // at FFFFFF once there). It survives power cycles, as a card's non-volatile counter does.
  std::uint32_t sequence_counter = 1;
  // GET DATA 00FE; at least 11 bytes, the OEF ID at kOefIdOffset.
  std::vector<std::uint8_t> platform_data = make_platform_data(kDevelopmentOefId);
  // GET DATA 0151. Nothing: the chip UID, padded with 00 on the right to 10 bytes.
  std::optional<std::array<std::uint8_t, 10>> card_uid;
  // INITIALIZE UPDATE answers its first 29 bytes only (no sequence counter).
  bool omit_sequence_counter = false;

  // The sleep-mode configuration item (10 C8): its value when the card is made (it then
  // survives power cycles), and how GET CONFIG (80 CA 00 FE, DF 2B) and SET CONFIG
  // (80 E2 88 00) behave.
  std::uint16_t sleep_value = 0x0000;
  // Plain GET / SET CONFIG answer 6982 even on an authenticated card; wrapped ones work.
  bool sleep_requires_secure_messaging = false;
  // SET CONFIG answers 90 00 but keeps the old value (a read-back then disagrees).
  bool sleep_write_ignored = false;
  // An accepted GET CONFIG answers these bytes (and 90 00) instead of FE 05 DF 2B 02 hi lo.
  std::optional<std::vector<std::uint8_t>> sleep_config_response;

  // The most data bytes one response carries (1..256). A longer answer goes out in pieces:
  // the first with 61 xx, the rest through GET RESPONSE (00 C0 00 00 Le).
  std::size_t response_buffer_size = 255;
  // Content management: a DELETE / INSTALL the card would carry out answers this status word
  // instead and changes nothing.
  std::optional<std::uint16_t> delete_refusal;
  std::optional<std::uint16_t> install_refusal;

  // Why this configuration cannot make a card manager, or nothing when it can.
  [[nodiscard]] std::optional<std::string> problem() const;
};

}  // namespace vfob
