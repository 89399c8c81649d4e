/*
 * Answers an interindustry SELECT with file not found and passes other commands on by returning
 * nullopt.
 */
#include "payment_card.hpp"

#include "class_byte.hpp"
#include "vfob/status_words.hpp"

namespace vfob {

std::optional<ResponseApdu> PaymentCardCommands::handle(const CommandApdu& command) {
  if (is_interindustry_class(command.cla) && command.ins == 0xA4) {
    return ResponseApdu::status(sw::kFileNotFound);
  }
  return std::nullopt;
}

}  // namespace vfob
