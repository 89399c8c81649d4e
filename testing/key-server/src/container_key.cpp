/*
 * Derives the 32-byte container key from a seed: SHA-256 over prefix and seed value yields a
 * 16-byte AES key, and two CMACs under that key yield the two halves of the result.
 */
#include "vx/key_server/container_key.hpp"

#include <algorithm>

#include "vx/key_server/crypto.hpp"

namespace vx::key_server {

SeedPrefix default_seed_prefix() {
  // ASCII "vx-test-seed-pfx": a value for tests and demos only.
  return {0x76, 0x78, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x2d, 0x73, 0x65, 0x65, 0x64, 0x2d, 0x70, 0x66, 0x78};
}

// Encodes the hex digits as text, not the raw bytes: a 16-byte seed becomes 32 digits and then 44
// base64 characters.
std::string seed_text(ByteView seed_value) { return to_base64(as_bytes(to_hex(seed_value))); }

std::expected<Secret, std::string> derive_container_key(const SeedPrefix& prefix, ByteView seed_value) {
  Bytes input(prefix.begin(), prefix.end());
  input.insert(input.end(), seed_value.begin(), seed_value.end());
  Bytes d = sha256(input);
  wipe(input);
  const Secret k(ByteView(d).first(16));
  wipe(d);

  Secret key(32);
  for (std::size_t i = 0; i < 2; ++i) {
    Bytes message(33, 0);
    message[0] = '0';
    message[1] = '0';
    message[2] = '0';
    // The one byte that differs between the two messages, '0' and then '1'; without it both halves
    // of the key would be equal.
    message[3] = static_cast<std::uint8_t>('0' + i);
    message[31] = 0x01;
    message[32] = 0x00;
    auto block = aes_cmac(k.view(), message);
    if (!block) return std::unexpected(block.error());
    std::copy(block->begin(), block->end(), key.span().begin() + static_cast<std::ptrdiff_t>(16 * i));
    wipe(*block);
  }
  return key;
}

}  // namespace vx::key_server
