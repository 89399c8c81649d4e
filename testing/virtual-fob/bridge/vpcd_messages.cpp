/*
 * Maps one vpcd payload to a single call on the card and tells the caller what, if anything, to
 * send back.
 */
#include "vpcd_messages.hpp"

namespace vxbridge {

VpcdOutcome serve_vpcd_message(vfob::Card& card, std::span<const std::uint8_t> payload) {
  using Kind = VpcdOutcome::Kind;
  if (payload.size() == 1) {
    switch (payload[0]) {
      case kVpcdPowerOff:
        card.power_off();
        return {};
      case kVpcdPowerOn:
        card.power_on();
        return {};
      case kVpcdReset:
        card.reset();
        return {};
      case kVpcdGetAtr:
        return {Kind::kReply, card.atr()};
      default:
        return {Kind::kUnknownControl, {}};
    }
  }
  auto response = card.transmit(payload);
  // Kept apart from kReply so that silence is not sent as an empty frame.
  if (response.empty()) return {Kind::kNoAnswer, {}};
  return {Kind::kReply, std::move(response)};
}

}  // namespace vxbridge
