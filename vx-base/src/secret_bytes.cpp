#include "vx/base/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace vx {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(Bytes& bytes) {
  // The whole capacity, not just the size: earlier contents may sit past the end.
  if (bytes.capacity() != 0) {
    const std::size_t size = bytes.size();
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.resize(size);
  }
}

SecretBytes::SecretBytes(std::size_t size) : bytes_(size, 0) {}

SecretBytes::SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes SecretBytes::take(Bytes& source) {
  SecretBytes out(ByteView(source.data(), source.size()));
  wipe(source);
  source.clear();
  return out;
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::clear() {
  wipe(bytes_);
  bytes_.clear();
}

}  // namespace vx
