// CardManagerState: what the card manager is doing right now (selection, secure session,
// how the command at hand arrived), as tests and applications see it; and the security
// level bits.
#pragma once

#include <cstdint>
#include <vector>

namespace vfob {

// Bits of the security level (EXTERNAL AUTHENTICATE P1).
inline constexpr std::uint8_t kLevelCMac = 0x01;
inline constexpr std::uint8_t kLevelCDecryption = 0x02;
inline constexpr std::uint8_t kLevelRMac = 0x10;  // accepted; the card sends no R-MAC

struct CardManagerState {
  std::vector<std::uint8_t> selected_aid;
  bool authentication_pending = false;  // INITIALIZE UPDATE done, EXTERNAL AUTHENTICATE awaited
  bool secure_session_open = false;
  std::uint8_t security_level = 0;     // of the open session; 0 otherwise
  std::uint32_t sequence_counter = 0;  // what the next INITIALIZE UPDATE reports
  // The command being processed came wrapped (CLA bit 04) and its C-MAC was verified; its
  // data were also decrypted when security_level has kLevelCDecryption. A plain command
  // inside a session (any level) has false: the handler decides whether that is enough.
  // Always false in VirtualFob::card_manager_state(), which is read between commands.
  bool command_secured = false;
  std::uint16_t sleep_value = 0;  // the sleep-mode configuration item (10 C8)
  bool operator==(const CardManagerState&) const = default;
};

}  // namespace vfob
