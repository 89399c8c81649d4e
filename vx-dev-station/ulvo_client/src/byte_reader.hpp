// Bounds-checked reads of fixed-size integers from outside input. Offsets and sizes are
// 64-bit so that no sum of a 32-bit length and an offset wraps.
#pragma once

#include <cstdint>
#include <optional>

#include "vx/base/bytes.hpp"

namespace vx::ulvo::detail {

// The offset is compared first so that the subtraction cannot drop below zero, and the size is
// held against what is left instead of adding it to the offset. In 28 bytes, a read of 4 at offset
// 25 fails because only 3 remain.
inline bool fits(ByteView data, std::uint64_t offset, std::uint64_t size) {
  return offset <= data.size() && size <= data.size() - offset;
}

inline std::optional<std::uint32_t> be32(ByteView data, std::uint64_t offset) {
  if (!fits(data, offset, 4)) return std::nullopt;
  const auto* p = data.data() + offset;
  // Bytes are widened before the shift: as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline std::optional<std::uint32_t> le32(ByteView data, std::uint64_t offset) {
  if (!fits(data, offset, 4)) return std::nullopt;
  const auto* p = data.data() + offset;
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

inline std::optional<std::uint16_t> le16(ByteView data, std::uint64_t offset) {
  if (!fits(data, offset, 2)) return std::nullopt;
  const auto* p = data.data() + offset;
  // The bytes are promoted to int, so the shift loses nothing and the cast only narrows a value
  // that fits.
  return static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

inline std::optional<std::uint16_t> be16(ByteView data, std::uint64_t offset) {
  if (!fits(data, offset, 2)) return std::nullopt;
  const auto* p = data.data() + offset;
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline std::optional<std::uint8_t> byte_at(ByteView data, std::uint64_t offset) {
  if (!fits(data, offset, 1)) return std::nullopt;
  return data[offset];
}

}  // namespace vx::ulvo::detail
