// Static SCP03 key profiles from dev_profiles.toml: one set of ENC/MAC/DEK keys per fob
// type, looked up by the fob's two-byte OEF ID. Loaded once per process on first use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/base/secret_bytes.hpp"

namespace vx::station {

using OefId = std::array<std::uint8_t, 2>;

inline constexpr OefId kA73cOefId{0xA7, 0x3C};

struct KeyProfile {
  OefId oef_id{};
  SecretBytes s_enc;
  SecretBytes s_mac;
  SecretBytes s_dek;

  [[nodiscard]] KeyProfile clone() const { return {oef_id, s_enc.clone(), s_mac.clone(), s_dek.clone()}; }
};

using ProfileSet = std::vector<KeyProfile>;

// Parses and checks one file's text; any fault rejects the whole file with its text.
[[nodiscard]] std::expected<ProfileSet, std::string> parse_profiles(std::string_view toml_text);

// The first candidate that reads and checks; an unreadable file is skipped silently, a
// broken one with a warning. No candidate: one warning and an empty set.
[[nodiscard]] ProfileSet load_profile_set(std::span<const std::filesystem::path> candidates);

// ./data/dev_profiles.toml, then the data folder of the source tree the program was built from.
[[nodiscard]] std::vector<std::filesystem::path> profile_candidates();

// The process-wide set, loaded on first use from profile_candidates().
[[nodiscard]] const ProfileSet& profiles();

// A copy of the first profile with this OEF ID (the caller's copy wipes itself).
[[nodiscard]] std::optional<KeyProfile> find_profile(const OefId& oef_id);
[[nodiscard]] std::optional<KeyProfile> find_profile(const ProfileSet& set, const OefId& oef_id);

// The A7 3C profile, or "A73C profile not found in dev_profiles.toml".
[[nodiscard]] std::expected<KeyProfile, std::string> load_a73c_profile();

}  // namespace vx::station
