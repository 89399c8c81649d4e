#include "vx/scp03/key_check_value.hpp"

#include "vx/base/hex.hpp"

namespace vx::scp03 {

Block check_value_block() {
  Block block{};
  block.fill(0x01);
  return block;
}

std::expected<std::string, std::string> key_check_value(ByteView key) {
  // One block under a zero IV: CBC is ECB here.
  auto encrypted = aes_encrypt_block(key, check_value_block());
  if (!encrypted) return std::unexpected(encrypted.error());
  return check_value_text(*encrypted);
}

std::string check_value_text(ByteView encrypted_block) {
  return hex::encode_upper(encrypted_block.first(std::min(encrypted_block.size(), kCheckValueLength)));
}

}  // namespace vx::scp03
