// Command APDU parsing (short and extended forms) and the response APDU value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vfob {

struct CommandApdu {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::vector<std::uint8_t> data;
  // Ne, the most response bytes the host accepts: absent when the command carries no Le;
  // an Le of 00 (0000 extended) gives 256 (65536).
  std::optional<std::size_t> ne;
  bool extended = false;

  // True when Le was all zeros: "whatever is available, up to the maximum".
  [[nodiscard]] bool ne_is_maximum() const {
    return ne && *ne == (extended ? std::size_t{65536} : std::size_t{256});
  }
};

// Nothing when the bytes are not a well-formed APDU (shorter than a header, or a body
// whose length bytes disagree with its size).
[[nodiscard]] std::optional<CommandApdu> parse_command(std::span<const std::uint8_t> bytes);

struct ResponseApdu {
  std::vector<std::uint8_t> data;
  std::uint16_t sw = 0x9000;

  [[nodiscard]] static ResponseApdu status(std::uint16_t status_word) { return {{}, status_word}; }
  // data followed by SW1 SW2.
  [[nodiscard]] std::vector<std::uint8_t> to_bytes() const;
};

}  // namespace vfob
