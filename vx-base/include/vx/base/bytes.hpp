// Byte strings as the whole station passes them around.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vx {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace vx
