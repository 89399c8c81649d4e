// PaymentCardCommands: a card without the fob's card manager, as a payment card looks to
// the station: every SELECT by AID finds nothing.
#pragma once

#include "vfob/command_handler.hpp"

namespace vfob {

// SELECT (class 0x, INS A4) -> 6A82. Everything else is left to the fob's fallback (6D00,
// or 6E00 for an unknown class).
class PaymentCardCommands final : public CommandHandler {
 public:
  std::optional<ResponseApdu> handle(const CommandApdu& command) override;
};

}  // namespace vfob
