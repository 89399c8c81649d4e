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
//  0. GET RESPONSE (00 C0 00 00 Le, plain) hands out the rest of the last answer; it changes
//     neither selection nor session. Nothing left -> 6985, P1 P2 not 00 00 -> 6A86. Any other
//     command drops what was left.
//  1. After INITIALIZE UPDATE only EXTERNAL AUTHENTICATE (84 82) continues the session;
//     any other command abandons it first.
//  2. A plain INITIALIZE UPDATE (80 50) is accepted at any time and ends any session.
//  3. A wrapped command (CLA bit 04) in an open session with C-MAC must carry a valid C-MAC;
//     otherwise 6982 and the session ends. Outside such a session a command with CLA bit 04
//     gets 6982 (and ends a level-00 session); EXTERNAL AUTHENTICATE without INITIALIZE
//     UPDATE gets 6985. A plain command goes on as it is, also inside a session, marked not
//     secured (CardManagerState::command_secured); whoever handles it decides whether that
//     will do. Being plain never ends a session.
//  4. The command: SELECT (00 A4); INITIALIZE UPDATE, GET DATA 00FE (data DF28: platform,
//     DF2B: configuration item) and 0151, SET CONFIG (80 E2 88) whichever application is
//     selected; GET STATUS, DELETE and INSTALL while the card manager is selected
//     (card_content.cpp); the rest goes to the selected application.
//  5. A successful answer longer than the response buffer or than Ne (no Le: 256) goes out in
//     pieces: the first min(Ne, buffer) bytes with 61 xx (xx: the bytes left, 00 for 256 or
//     more), the rest through GET RESPONSE, at most min(Ne, buffer) bytes each; the last
//     piece ends with 90 00, the others with 61 xx.
// Any successful SELECT ends the session; reset ends it, drops what GET RESPONSE would have
// handed out and selects the card manager.
//
// Configuration item 10 C8 (sleep mode, 16 bits): GET 80 CA 00 FE DF2B 02 10C8 ->
// FE 05 DF 2B 02 hi lo; SET 80 E2 88 00 DF2B 05 10C8 02 hi lo -> 9000. Both need an
// authenticated card: a secured (wrapped) command, or a plain one while a session of any
// level is open (unless sleep_requires_secure_messaging); otherwise 6982, and the session
// stays as it was. Another item -> 6A88, a malformed field -> 6A80, SET P2 not 00 -> 6A86.
class CardManager final : public CommandHandler {
 public:
  // Expects config.problem() to be empty.
  CardManager(CardManagerConfig config, std::span<const std::uint8_t> chip_uid);

  std::optional<ResponseApdu> handle(const CommandApdu& command) override;
  void on_reset() override;

  // Throws std::invalid_argument for a null application, an AID outside 5..16 bytes, or one
  // already installed.
  void install(std::unique_ptr<Application> application);

  // command_secured: how the command being dispatched arrived.
  [[nodiscard]] CardManagerState state(bool command_secured = false) const;

  // Puts a load file on the card. Throws std::invalid_argument for an AID outside 5..16
  // bytes, one already loaded, or no make_instance.
  void load(LoadFile file);

  // The installed application with exactly this AID, or null.
  [[nodiscard]] const Application* application(std::span<const std::uint8_t> aid) const;

 private:
  ResponseApdu process(const CommandApdu& command);
  ResponseApdu dispatch(const CommandApdu& command, bool secured);
  ResponseApdu select(const CommandApdu& command);
  ResponseApdu initialize_update(const CommandApdu& command);
  std::optional<ResponseApdu> card_data(const CommandApdu& command, bool secured) const;
  std::optional<std::uint16_t> config_refusal(bool secured) const;
  ResponseApdu get_config(const CommandApdu& command, bool secured) const;
  ResponseApdu set_config(const CommandApdu& command, bool secured);
  void select_application(std::size_t index);
  ResponseApdu get_response(const CommandApdu& command);
  ResponseApdu send_in_pieces(ResponseApdu answer, const CommandApdu& command);
  // card_content.cpp: GET STATUS, DELETE, INSTALL; nothing for other commands.
  std::optional<ResponseApdu> content_management(const CommandApdu& command, bool secured);
  [[nodiscard]] bool authenticated(bool secured) const;
  ResponseApdu get_status(const CommandApdu& command) const;
  ResponseApdu delete_object(const CommandApdu& command, bool secured);
  ResponseApdu install(const CommandApdu& command, bool secured);

  CardManagerConfig config_;
  std::array<std::uint8_t, 10> card_uid_{};
  std::vector<std::unique_ptr<Application>> applications_;  // [0]: the card manager's own
  std::vector<LoadFile> load_files_;
  std::vector<std::uint8_t> rest_of_answer_;  // what GET RESPONSE hands out next
  std::size_t selected_ = 0;
  std::uint32_t sequence_counter_;
  std::uint16_t sleep_value_;  // non-volatile, as the counter
  SecureChannel channel_;
};

}  // namespace vfob
