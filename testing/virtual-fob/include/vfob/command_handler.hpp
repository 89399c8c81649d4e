// CommandHandler: one layer of the fob's command dispatch (reader commands, card manager,
// applets). The fob asks its handlers in order; the first answer wins.
#pragma once

#include <optional>

#include "vfob/apdu.hpp"

namespace vfob {

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;

  // The answer, or nothing when the command is not this handler's business (the fob then
  // asks the next handler). Called with the fob's lock held, only while powered.
  virtual std::optional<ResponseApdu> handle(const CommandApdu& command) = 0;

  // Power-up or warm reset: drop session state (selection, secure channel).
  virtual void on_reset() {}
};

}  // namespace vfob
