// answer_data(): a data answer that honours the command's Le the way the card does.
#pragma once

#include <cstdint>
#include <vector>

#include "vfob/apdu.hpp"

namespace vfob {

// Le shorter than the data (and not 00) -> 6C <data length>; otherwise the data and 90 00
// (also without Le, and for a longer Le).
[[nodiscard]] ResponseApdu answer_data(std::vector<std::uint8_t> data, const CommandApdu& command);

}  // namespace vfob
