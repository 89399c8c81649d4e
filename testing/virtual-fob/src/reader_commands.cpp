/*
 * Answers class FF commands from the stored UID and returns nullopt for other classes, so the
 * caller can offer them elsewhere.
 */
#include "reader_commands.hpp"

#include "vfob/status_words.hpp"

namespace vfob {
namespace {

constexpr std::uint8_t kReaderClass = 0xFF;
constexpr std::uint8_t kGetData = 0xCA;

}  // namespace

std::optional<ResponseApdu> ReaderCommands::handle(const CommandApdu& command) {
  if (command.cla != kReaderClass) return std::nullopt;
  if (command.ins == kGetData) return get_uid(command);
  return ResponseApdu::status(sw::kInsNotSupported);
}

ResponseApdu ReaderCommands::get_uid(const CommandApdu& command) const {
  if (command.p1 != 0x00 || command.p2 != 0x00) {
    return ResponseApdu::status(sw::kFunctionNotSupported);
  }
  // A missing Le must be refused here, before ne is dereferenced below.
  if (!command.data.empty() || !command.ne) return ResponseApdu::status(sw::kWrongLength);
  const std::size_t ne = *command.ne;
  if (command.ne_is_maximum() || ne == uid_.size()) return {uid_, sw::kSuccess};
  if (ne < uid_.size()) {
    // A 7-byte UID gives 6C07, which tells the sender the Le to repeat with.
    return ResponseApdu::status(static_cast<std::uint16_t>(sw::kWrongLeBase | uid_.size()));
  }
  return {uid_, sw::kEndOfDataBeforeLe};
}

}  // namespace vfob
