// The RSA key that signs containers: SHA-256 over header and encrypted payload, as an
// EMSA-PKCS1-v1_5 block or as the bare digest left-padded with zeros (both forms stations
// accept).
#pragma once

#include <openssl/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "vx/key_server/bytes.hpp"

namespace vx::key_server {

enum class SignatureForm { kPkcs1, kRawDigest };

class SigningKey {
 public:
  // A PEM private key file (unencrypted); must be RSA.
  [[nodiscard]] static std::expected<SigningKey, std::string> load(const std::filesystem::path& file);
  [[nodiscard]] static std::expected<SigningKey, std::string> from_pem(std::string_view pem);
  // A fresh key, for servers started without a PKI folder.
  [[nodiscard]] static std::expected<SigningKey, std::string> generate(int bits);

  [[nodiscard]] std::size_t modulus_bytes() const;
  [[nodiscard]] std::expected<Bytes, std::string> sign(ByteView data, SignatureForm form) const;
  // SubjectPublicKeyInfo PEM of the public half.
  [[nodiscard]] std::string public_key_pem() const;

 private:
  explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace vx::key_server
