// The AES primitives of SCP03, on OpenSSL: AES-CMAC (NIST SP 800-38B), one-block AES
// encryption and AES-CBC encryption of whole blocks. Keys are 16 bytes (AES-128).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "vx/base/bytes.hpp"

namespace vx::scp03 {

using Block = std::array<std::uint8_t, 16>;

// The 16-byte CMAC of `message`; an error text when OpenSSL refuses (bad key length).
[[nodiscard]] std::expected<Block, std::string> aes_cmac(ByteView key, ByteView message);
[[nodiscard]] std::expected<Block, std::string> aes_encrypt_block(ByteView key, const Block& block);
// `plain` must be a whole number of blocks.
[[nodiscard]] std::expected<Bytes, std::string> aes_cbc_encrypt(ByteView key, const Block& iv, ByteView plain);

// Every byte is compared whatever the earlier ones gave.
[[nodiscard]] bool equal_constant_time(ByteView a, ByteView b);

}  // namespace vx::scp03
