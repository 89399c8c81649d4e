// Static SCP03 key profiles from dev_profiles.toml: one set of ENC/MAC/DEK keys per fob
// type, looked up by the fob's two-byte OEF ID. Loaded once per process on first use.
//
// A profile gives its keys as hex (held in memory) or names them in a PKCS#11 token, where
// they stay:
//   [[profiles]]
//   label = "A73C line keys"
//   oef_id = "A73C"
//   pkcs11_module = "/usr/lib/softhsm/libsofthsm2.so"   # or the URIs' ?module-path=
//   s_enc = "pkcs11:token=vx-line;object=a73c-enc"
//   s_mac = "pkcs11:token=vx-line;object=a73c-mac"
//   s_dek = "pkcs11:token=vx-line;object=a73c-dek"
// Either way the flows reach the keys through open_key_set().
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vx/base/program_place.hpp"
#include "vx/base/secret_bytes.hpp"
#include "vx/scp03/key_set.hpp"
#include "vx/scp03/token_keys.hpp"

namespace vx::station {

using OefId = std::array<std::uint8_t, 2>;

inline constexpr OefId kA73cOefId{0xA7, 0x3C};

// Keys written in the file as hex, 16 bytes each.
struct HexKeys {
  SecretBytes s_enc;
  SecretBytes s_mac;
  SecretBytes s_dek;

  [[nodiscard]] HexKeys clone() const { return {s_enc.clone(), s_mac.clone(), s_dek.clone()}; }
};

struct KeyProfile {
  std::string label;
  OefId oef_id{};
  std::variant<HexKeys, scp03::TokenKeyRefs> keys;

  [[nodiscard]] static KeyProfile in_memory(OefId oef_id, SecretBytes s_enc, SecretBytes s_mac, SecretBytes s_dek) {
    return {{}, oef_id, HexKeys{std::move(s_enc), std::move(s_mac), std::move(s_dek)}};
  }
  // The hex keys, or nullptr for keys in a token.
  [[nodiscard]] const HexKeys* hex_keys() const { return std::get_if<HexKeys>(&keys); }
  [[nodiscard]] const scp03::TokenKeyRefs* token_keys() const { return std::get_if<scp03::TokenKeyRefs>(&keys); }
  [[nodiscard]] KeyProfile clone() const;
};

using ProfileSet = std::vector<KeyProfile>;

// Parses and checks one file's text; any fault rejects the whole file with its text. A key
// written "pkcs11:…" is a token reference (pkcs11_uri.hpp); a profile's three keys are all
// hex or all in one token, whose module `pkcs11_module` or the URIs' module-path names.
[[nodiscard]] std::expected<ProfileSet, std::string> parse_profiles(std::string_view toml_text);

// The profiles of one file and the file they were read from.
struct ProfileFile {
  std::filesystem::path path;
  ProfileSet set;
};

// The first candidate that reads and checks; a missing file is passed over silently, one
// that cannot be read or is broken with a warning. The error, when none does: "no key
// profiles file could be read (looked for {paths})", then "; {path}: {why}" for each file
// that is there but was passed over.
[[nodiscard]] std::expected<ProfileFile, std::string> read_profile_file(
    std::span<const std::filesystem::path> candidates);

// The same without the file: no candidate is one warning and an empty set.
[[nodiscard]] ProfileSet load_profile_set(std::span<const std::filesystem::path> candidates);

// Where the key profiles are looked for: the file the station's settings name, alone; else,
// for a program in its build tree, ./data/dev_profiles.toml, then the data folder of the
// source tree it was built from; for an installed one /etc/vx-station/dev_profiles.toml (an
// installed station never reads a source tree).
[[nodiscard]] std::vector<std::filesystem::path> profile_candidates(ProgramPlace place,
                                                                    const std::optional<std::filesystem::path>& named);
// ... for this program, with the file set_profiles_file named.
[[nodiscard]] std::vector<std::filesystem::path> profile_candidates();
// The file the station's settings name (before the first profiles() call).
void set_profiles_file(std::filesystem::path file);

// The process-wide set, loaded on first use from profile_candidates().
[[nodiscard]] const ProfileSet& profiles();

// A copy of the first profile with this OEF ID (the caller's copy wipes itself).
[[nodiscard]] std::optional<KeyProfile> find_profile(const OefId& oef_id);
[[nodiscard]] std::optional<KeyProfile> find_profile(const ProfileSet& set, const OefId& oef_id);

// The A7 3C profile, or "A73C profile not found in dev_profiles.toml".
[[nodiscard]] std::expected<KeyProfile, std::string> load_a73c_profile();

// The profile's keys for the calling thread: in memory, or a session of its own in the token
// (through scp03::TokenAccess::process(); the error is the token's text, such as "token key
// a73c-mac is extractable" or "wrong PIN for token vx-line"). Nothing reaches a card. The set
// carries the profile's label and its keys' check values, for the records.
[[nodiscard]] std::expected<std::unique_ptr<scp03::StaticKeySet>, std::string> open_key_set(const KeyProfile& profile);

}  // namespace vx::station
