// The bridge's control language: one command per line, one reply line per command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vfob/fob_setup.hpp"

namespace vxbridge {

// place [UIDHEX] [SETUP] | lift | swap [UIDHEX] [SETUP] | status | quit |
// fail-at N SWHEX | mute-after N | clear-faults
// (UID and set-up name in either order: a word that names a set-up is one.)
struct ControlCommand {
  enum class Kind { kPlace, kLift, kSwap, kStatus, kQuit, kFailAt, kMuteAfter, kClearFaults, kPutBack, kSlow };
  Kind kind = Kind::kStatus;
  std::optional<std::vector<std::uint8_t>> uid;  // place, swap
  std::optional<vfob::FobSetup> setup;           // place, swap
  std::size_t count = 0;                         // fail-at, mute-after
  std::uint16_t sw = 0;                          // fail-at
};

// Words are separated by spaces or tabs; a trailing '\r' is ignored. The error text is
// meant for the reply line "error <text>".
[[nodiscard]] std::expected<ControlCommand, std::string> parse_control_command(std::string_view line);

// Splits a byte stream into lines of at most max_length bytes.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_length = 1024) : max_length_(max_length) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line without its '\n', or nothing.
  [[nodiscard]] std::optional<std::string> next();
  // True when the next line is longer than max_length (terminated or not).
  [[nodiscard]] bool overflowed() const;
  // The unterminated rest (what a closed stream leaves behind).
  [[nodiscard]] std::string take_rest();

 private:
  std::size_t max_length_;
  std::string buffer_;
};

}  // namespace vxbridge
