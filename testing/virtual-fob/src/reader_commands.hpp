// ReaderCommands: the PC/SC pseudo-APDUs (class FF) a contactless reader answers itself.
#pragma once

#include <cstdint>
#include <vector>

#include "vfob/command_handler.hpp"

namespace vfob {

// FF CA 00 00 Le (GET DATA, chip UID):
//   Le 00, or Le equal to the UID length  -> UID 90 00
//   Le shorter than the UID               -> 6C <UID length>
//   Le longer than the UID (not 00)       -> UID 62 82
//   no Le, or a data field                -> 67 00
//   P1 P2 other than 00 00 (ATS included) -> 6A 81
// Any other FF instruction                -> 6D 00.
// Commands of other classes are not its business.
class ReaderCommands final : public CommandHandler {
 public:
  explicit ReaderCommands(std::vector<std::uint8_t> uid) : uid_(std::move(uid)) {}
  std::optional<ResponseApdu> handle(const CommandApdu& command) override;

 private:
  ResponseApdu get_uid(const CommandApdu& command) const;

  std::vector<std::uint8_t> uid_;
};

}  // namespace vfob
