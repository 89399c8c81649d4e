/*
 * Turns a Base64 seed into a container key and decrypts payloads with it. The seed text is
 * unpacked to hex digits and then to raw bytes, which are hashed behind a caller-supplied prefix;
 * half of that digest keys two CMAC runs whose outputs, joined, form the container key. Decryption
 * takes the finished key as an argument, so derivation has to come first. Failures come back as
 * text, and intermediate secrets sit in SecretBytes or are wiped by hand.
 */
#include "vx/ulvo/container_key.hpp"

#include <openssl/sha.h>

#include <array>

#include <fmt/format.h>

#include "aes_cbc.hpp"
#include "vx/scp03/aes.hpp"
#include "vx/base/base64.hpp"
#include "vx/base/text.hpp"
#include "vx/ulvo/config.hpp"

namespace vx::ulvo {
namespace {

constexpr std::size_t kSeedHexLength = 2 * kSeedValueLength;
constexpr std::size_t kKdfInputLength = 33;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pair as an unsigned number reader takes it: a leading '+' is a sign.
int pair_value(char first, char second) {
  // The pair "+a" therefore reads as 10, while "+" before a non-digit still gives -1.
  if (first == '+') return hex_digit(second);
  const int high = hex_digit(first);
  const int low = hex_digit(second);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The counter goes in as four ASCII digits: 1 becomes "0001" in bytes 0 to 3, and bytes 4 to 30
// stay zero. A change to this layout changes the derived key.
std::array<std::uint8_t, kKdfInputLength> kdf_input(unsigned counter) {
  std::array<std::uint8_t, kKdfInputLength> m{};
  const std::string digits = fmt::format("{:04}", counter);
  std::copy(digits.begin(), digits.end(), m.begin());
  m[31] = 0x01;
  m[32] = 0x00;
  return m;
}

}  // namespace

std::expected<SecretBytes, std::string> decode_seed(std::string_view seed_text) {
  auto decoded = vx::base64_decode(seed_text);
  if (!decoded) return std::unexpected("base64 decode seed: " + decoded.error());
  const SecretBytes text_bytes = SecretBytes::take(*decoded);
  const std::string_view text(reinterpret_cast<const char*>(text_bytes.data()), text_bytes.size());
  if (!vx::is_valid_utf8(text)) return std::unexpected(std::string("seed is not valid UTF-8 after base64 decode"));
  if (text.size() != kSeedHexLength) return std::unexpected(fmt::format("seed hex must be 32 chars, got {}", text.size()));
  // Blanks count towards the first length check, so 31 digits and a newline get past it and are
  // refused here.
  const std::string_view trimmed = vx::trim_white_space(text);
  if (trimmed.size() != kSeedHexLength) {
    return std::unexpected(fmt::format("expected 32 hex chars, got {}", trimmed.size()));
  }
  SecretBytes value(kSeedValueLength);
  for (std::size_t pos = 0; pos < kSeedHexLength; pos += 2) {
    const int byte = pair_value(trimmed[pos], trimmed[pos + 1]);
    if (byte < 0) return std::unexpected(fmt::format("hex decode error at pos {}: invalid digit found in string", pos));
    value[pos / 2] = static_cast<std::uint8_t>(byte);
  }
  return value;
}

std::expected<ContainerKey, std::string> derive_container_key(std::string_view seed_text, ByteView seed_prefix) {
  if (seed_prefix.size() != kSeedPrefixLength) {
    return std::unexpected(std::string("seed derivation prefix must be 16 bytes"));
  }
  auto seed = decode_seed(seed_text);
  if (!seed) return std::unexpected(seed.error());

  SecretBytes input(kSeedPrefixLength + kSeedValueLength);
  std::copy(seed_prefix.begin(), seed_prefix.end(), input.data());
  std::copy(seed->view().begin(), seed->view().end(), input.data() + kSeedPrefixLength);
  SecretBytes digest(SHA256_DIGEST_LENGTH);
  SHA256(input.data(), input.size(), digest.data());
  // The first 16 of the digest's 32 bytes serve as the CMAC key; the rest is not used.
  const SecretBytes k(digest.view().first(16));

  ContainerKey key{SecretBytes(kContainerKeyLength)};
  for (unsigned i = 0; i < 2; ++i) {
    auto t = scp03::aes_cmac(k.view(), kdf_input(i));
    if (!t) return std::unexpected("container key derivation: " + t.error());
    std::copy(t->begin(), t->end(), key.bytes.data() + 16 * i);
    // Each CMAC block is half of the container key, so the temporary is wiped once copied: block 0
    // to offset 0, block 1 to offset 16.
    wipe(std::span<std::uint8_t>(t->data(), t->size()));
  }
  return key;
}

std::expected<SecretBytes, std::string> decrypt_payload(ByteView encrypted, const ContainerKey& key) {
  constexpr std::string_view kFailed = "AES-256-CBC decrypt failed: AES-256-CBC decrypt: ";
  if (key.bytes.size() != kContainerKeyLength) {
    return std::unexpected(fmt::format("{}invalid key length {}", kFailed, key.bytes.size()));
  }
  // The cipher reads the key where it lies; no copy is made that would need wiping.
  auto plain = detail::aes_cbc_decrypt_zero_iv(key.bytes.view(), encrypted);
  if (!plain) return std::unexpected(std::string(kFailed) + plain.error());
  return plain;
}

}  // namespace vx::ulvo
