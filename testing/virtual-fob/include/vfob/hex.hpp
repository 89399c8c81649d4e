// Hex text <-> bytes for the virtual fob and its tools (kept apart from the station's codec).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vfob {

// Upper-case, no separators: "04A1B2".
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// Upper-case, bytes separated by one space: "04 A1 B2" (log lines).
[[nodiscard]] std::string to_hex_spaced(std::span<const std::uint8_t> bytes);
// Either case; spaces and ':' between digit pairs are ignored. Odd digit counts, separators
// inside a pair and other characters give nothing.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

}  // namespace vfob
