// What a vpcd message asks of the card, and the card's answer to send back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vfob/card.hpp"

namespace vxbridge {

inline constexpr std::uint8_t kVpcdPowerOff = 0x00;
inline constexpr std::uint8_t kVpcdPowerOn = 0x01;
inline constexpr std::uint8_t kVpcdReset = 0x02;
inline constexpr std::uint8_t kVpcdGetAtr = 0x04;

struct VpcdOutcome {
  enum class Kind {
    kNothing,         // control code obeyed, vpcd expects no answer
    kReply,           // send reply as one frame
    kNoAnswer,        // the card stayed silent (unpowered or mute)
    kUnknownControl,  // a 1-byte message that is no known control code
  };
  Kind kind = Kind::kNothing;
  std::vector<std::uint8_t> reply;
};

// A 1-byte payload is a control code, anything longer a command APDU for the card.
[[nodiscard]] VpcdOutcome serve_vpcd_message(vfob::Card& card, std::span<const std::uint8_t> payload);

}  // namespace vxbridge
