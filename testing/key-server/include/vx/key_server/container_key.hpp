// The seed a station receives and the AES-256 key both sides derive from it to open
// container payloads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "vx/key_server/bytes.hpp"

namespace vx::key_server {

// The 16-byte value shared with the station (its `seed_derivation_prefix` setting).
using SeedPrefix = std::array<std::uint8_t, 16>;

// The test value the PKI script also writes into ulvo-config.toml.
[[nodiscard]] SeedPrefix default_seed_prefix();

// The seed as sent: Base64 of its 32 lower-case hex digits.
[[nodiscard]] std::string seed_text(ByteView seed_value);

// D = SHA-256(prefix || seed value); K = D[0..16]; key = CMAC_K(M_0) || CMAC_K(M_1) with
// M_i = four ASCII digits of i, 27 zero bytes, 01, 00.
[[nodiscard]] std::expected<Secret, std::string> derive_container_key(const SeedPrefix& prefix,
                                                                      ByteView seed_value);

}  // namespace vx::key_server
