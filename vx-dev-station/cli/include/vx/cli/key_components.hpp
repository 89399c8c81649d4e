// A key ceremony's components: each of the three card-manager keys (ENC, MAC, DEK) is the
// XOR of two or three 16-byte components, each held by one custodian and written as 32 hex
// digits. Pure text and byte work; typing them and writing the keys is keys_command's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/base/secret_bytes.hpp"

namespace vx::cli {

enum class CeremonyKey : std::uint8_t { Enc, Mac, Dek };
inline constexpr std::array kCeremonyKeys{CeremonyKey::Enc, CeremonyKey::Mac, CeremonyKey::Dek};
inline constexpr std::size_t kComponentLength = 16;

// "enc", "mac", "dek": the labels' suffix and the file's first word.
[[nodiscard]] std::string_view key_suffix(CeremonyKey key);
// "ENC", "MAC", "DEK": how prompts and messages name the key.
[[nodiscard]] std::string_view key_title(CeremonyKey key);

// 32 hex digits in either case (blanks around them ignored) as a component; else "is not 32
// hex digits". The text is only read: the caller wipes it.
[[nodiscard]] std::expected<SecretBytes, std::string> parse_component(std::string_view text);

// The components of each key, in the order of kCeremonyKeys, each in its number's order.
using CeremonyComponents = std::array<std::vector<SecretBytes>, kCeremonyKeys.size()>;

// A components file: lines "enc 1 <32 hex digits>" (key, component number from 1 to `count`,
// component), blank lines and lines starting with '#' left out. Every key needs each of its
// `count` components exactly once. Errors name the place and never the text: "line 3: ENC
// component 2 is not 32 hex digits", "line 4: MAC component 3 of 2", "line 5: DEK component 1
// given twice", "line 6: not 'enc|mac|dek N <32 hex digits>'", "MAC component 2 is missing".
[[nodiscard]] std::expected<CeremonyComponents, std::string> parse_component_file(std::string_view text, int count);

// The key the components make: their XOR (all kComponentLength bytes long).
[[nodiscard]] SecretBytes combine_components(std::span<const SecretBytes> components);

}  // namespace vx::cli
