// ECDSA on P-256 with SHA-256, the card side of GENERAL AUTHENTICATE, done with OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vfob::ecdsa {

inline constexpr std::size_t kScalarSize = 32;
using Signature = std::array<std::uint8_t, 2 * kScalarSize>;  // r then s, big-endian

// Signs SHA-256(message) with the private scalar (32 bytes, big-endian). Throws
// std::invalid_argument when the scalar is 0 or not below the group order, and
// std::runtime_error when OpenSSL fails.
[[nodiscard]] Signature sign(std::span<const std::uint8_t, kScalarSize> scalar,
                             std::span<const std::uint8_t> message);

}  // namespace vfob::ecdsa
