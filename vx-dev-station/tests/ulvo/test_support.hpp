// Test-side helpers for the key server client tests: RSA and EC keys and certificates made
// with OpenSSL at test time, a builder of signed and encrypted containers written apart
// from the parser, seeded random bytes, and a log capture.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/base/log.hpp"
#include "vx/base/ossl.hpp"

namespace vx::station::ulvo::test {

using Pkey = ossl::Pkey;
using Cert = ossl::X509Ptr;

// Aborts the test binary on failure: a fixture that cannot be made is not a test result.
Pkey generate_rsa(int bits);
Pkey generate_p256();
// "-----BEGIN {label}-----" around the key's SubjectPublicKeyInfo.
std::string public_key_pem(EVP_PKEY* key, std::string_view label = "PUBLIC KEY");
Bytes public_key_der(EVP_PKEY* key);
// A self-signed certificate (or one signed by `issuer`/`issuer_key`).
Cert make_certificate(EVP_PKEY* key, std::string_view common_name, X509* issuer = nullptr,
                      EVP_PKEY* issuer_key = nullptr);
std::string certificate_pem(X509* cert);

enum class KeyFile { Plain, EncryptedPbes2, EncryptedPbes1, Sec1 };
// The key as OpenSSL writes it: PKCS#8 ("PRIVATE KEY"), PKCS#8 encrypted with PBES2 and
// AES-256-CBC or with PBES1 (SHA1/3DES), or SEC 1 ("EC PRIVATE KEY").
std::string private_key_pem(EVP_PKEY* key, KeyFile form, std::string_view passphrase = {});

Bytes sha256(ByteView data);
// The RSA private operation on `block` (as long as the modulus), no padding.
Bytes rsa_raw_private(EVP_PKEY* key, ByteView block);
// RSASSA-PKCS1-v1_5 with SHA-256 over `message`, as OpenSSL makes it.
Bytes rsa_sign_pkcs1(EVP_PKEY* key, ByteView message);
std::size_t rsa_size(EVP_PKEY* key);

Bytes aes_cbc_encrypt_zero_iv(ByteView key, ByteView plain);  // AES-128 or AES-256, no padding

Bytes random_bytes(std::mt19937& rng, std::size_t n);
Bytes ascii(std::string_view text);

// The container format written independently of the parser.
Bytes payload_bytes(const std::vector<Bytes>& fields, ByteView trailer = {});
enum class SignatureForm { Pkcs1, ZeroPadded, Empty };
struct ContainerParts {
  std::uint8_t checksum_algorithm = 0;
  std::size_t gap_before_payload = 0;  // bytes between the CID and the payload
  Bytes encrypted_payload;
  SignatureForm form = SignatureForm::Pkcs1;
};
Bytes build_container(EVP_PKEY* signer, const ContainerParts& parts);

// The 13 fields of one fob, positions 0..12, with the private key blob encrypted under `dek`
// from a 32-byte scalar with M2 padding.
std::vector<Bytes> fob_fields(std::mt19937& rng, ByteView dek);

// Captures every event of the process-wide pipeline (all levels) while it lives.
class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<Line> lines() const;
  [[nodiscard]] std::vector<std::string> messages(log::Level level) const;
  [[nodiscard]] bool contains(std::string_view message) const;
  // Anywhere in any message or field value.
  [[nodiscard]] bool mentions(std::string_view text) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Line> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A TCP port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port();

void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vx::station::ulvo::test
