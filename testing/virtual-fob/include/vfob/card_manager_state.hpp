// CardManagerState: what the card manager is doing right now (selection, secure session),
// as tests and applications see it; and the security level bits.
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
  bool operator==(const CardManagerState&) const = default;
};

}  // namespace vfob
