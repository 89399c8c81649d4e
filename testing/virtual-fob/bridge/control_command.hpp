// The bridge's control language: one command per line, one reply line per command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vfob/fob_setup.hpp"

namespace vxbridge {

// place [UIDHEX] [SETUP] | lift | put-back | status | quit |
// swap [UIDHEX] [SETUP] [gap MS] [after MS | at-apdu N] |
// fail-at N SWHEX | mute-after N | slow MS | clear-faults | stats | clear-stats
// (The words after place and swap in any order: a word that names a set-up is one.)
struct ControlCommand {
  enum class Kind { kPlace, kLift, kSwap, kStatus, kQuit, kFailAt, kMuteAfter, kClearFaults, kPutBack, kSlow,
                    kStats, kClearStats };
  Kind kind = Kind::kStatus;
  std::optional<std::vector<std::uint8_t>> uid;  // place, swap
  std::optional<vfob::FobSetup> setup;           // place, swap
  std::size_t count = 0;                         // fail-at, mute-after
  std::uint16_t sw = 0;                          // fail-at
  // swap only: the slot stays empty this long instead of the bridge's swap gap,
  std::optional<std::chrono::milliseconds> gap;
  // and the fob is lifted this long after the command instead of at once,
  std::optional<std::chrono::milliseconds> lift_after;
  // or when the N-th command APDU from now reaches it, before it answers that one.
  std::optional<std::size_t> lift_at_apdu;
};

// The longest gap or delay a swap takes (the same bound as --swap-gap-ms).
inline constexpr std::chrono::milliseconds kMaxSwapDelay{60000};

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
