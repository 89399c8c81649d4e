// The fob's certificate chain: a CMS root, an ICA it signed, and the device certificates the
// ICA issues for fresh fob keys (all P-256, ECDSA-SHA256).
#pragma once

#include <openssl/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "vx/key_server/bytes.hpp"

namespace vx::key_server {

// A fresh fob key: the 32-byte private scalar the card stores, and the key for its certificate.
struct FobKey {
  Secret scalar;
  std::shared_ptr<EVP_PKEY> key;
};

[[nodiscard]] std::expected<FobKey, std::string> generate_fob_key();

class FobPki {
 public:
  // A root and an ICA made in memory for this server run.
  [[nodiscard]] static std::expected<FobPki, std::string> generate();
  // PEM files: the root certificate, the ICA certificate and the ICA's (unencrypted) key.
  [[nodiscard]] static std::expected<FobPki, std::string> load(const std::filesystem::path& root_cert,
                                                               const std::filesystem::path& ica_cert,
                                                               const std::filesystem::path& ica_key);

  [[nodiscard]] const Bytes& root_der() const { return root_der_; }
  [[nodiscard]] const Bytes& ica_der() const { return ica_der_; }

  // A device certificate (X.509 v3, CA:FALSE, digitalSignature) for the fob key, issued by
  // the ICA, DER.
  [[nodiscard]] std::expected<Bytes, std::string> issue_device_certificate(EVP_PKEY* fob_key,
                                                                           std::string_view common_name,
                                                                           std::string_view serial_number) const;

 private:
  FobPki() = default;
  [[nodiscard]] static std::expected<FobPki, std::string> assemble(X509* root, std::shared_ptr<X509> ica,
                                                                   std::shared_ptr<EVP_PKEY> ica_key);
  std::shared_ptr<X509> ica_;
  std::shared_ptr<EVP_PKEY> ica_key_;
  Bytes root_der_;
  Bytes ica_der_;
};

}  // namespace vx::key_server
