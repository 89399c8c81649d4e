// CardManager: the fob's GlobalPlatform side: application selection, the SCP03 secure
// channel, the card-wide GET DATA objects, and routing to the selected application.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "secure_channel.hpp"
#include "vfob/application.hpp"
#include "vfob/card_manager_config.hpp"
#include "vfob/card_manager_state.hpp"
#include "vfob/command_handler.hpp"

namespace vfob {

// Takes the commands of classes 0x and 8x (other classes: not its business). In order:
//  1. After INITIALIZE UPDATE only EXTERNAL AUTHENTICATE (84 82) continues the session;
//     any other command abandons it first.
//  2. A plain INITIALIZE UPDATE (80 50) is accepted at any time and ends any session.
//  3. In an open session with C-MAC every command must be wrapped (CLA bit 04, valid C-MAC);
//     otherwise 6982 and the session ends. Outside such a session a command with CLA bit 04
//     gets 6982 (and ends a level-00 session); EXTERNAL AUTHENTICATE without INITIALIZE
//     UPDATE gets 6985.
//  4. The unwrapped command: SELECT (00 A4); INITIALIZE UPDATE, GET DATA 00FE (data DF28) and
//     0151 whichever application is selected; the rest goes to the selected application.
// Any successful SELECT ends the session; reset ends it and selects the card manager.
class CardManager final : public CommandHandler {
 public:
  // Expects config.problem() to be empty.
  CardManager(CardManagerConfig config, std::span<const std::uint8_t> chip_uid);

  std::optional<ResponseApdu> handle(const CommandApdu& command) override;
  void on_reset() override;

  // Throws std::invalid_argument for a null application, an AID outside 5..16 bytes, or one
  // already installed.
  void install(std::unique_ptr<Application> application);

  [[nodiscard]] CardManagerState state() const;

 private:
  ResponseApdu process(const CommandApdu& command);
  ResponseApdu dispatch(const CommandApdu& command);
  ResponseApdu select(const CommandApdu& command);
  ResponseApdu initialize_update(const CommandApdu& command);
  std::optional<ResponseApdu> card_data(const CommandApdu& command) const;
  void select_application(std::size_t index);

  CardManagerConfig config_;
  std::array<std::uint8_t, 10> card_uid_{};
  std::vector<std::unique_ptr<Application>> applications_;  // [0]: the card manager's own
  std::size_t selected_ = 0;
  std::uint32_t sequence_counter_;
  SecureChannel channel_;
};

}  // namespace vfob
