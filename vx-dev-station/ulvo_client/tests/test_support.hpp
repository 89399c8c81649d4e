// Test-side helpers for the key server client tests: RSA and EC keys made with OpenSSL at
// test time, TLS certificates from the test certificate maker, seeded random bytes, and a log
// capture. Containers come from server_container.hpp.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/base/log.hpp"
#include "vx/base/ossl.hpp"
#include "vx/fixtures/log_capture.hpp"

namespace vx::ulvo::test {

// Aborts the test binary when `ok` is false: a fixture that cannot be made is not a test result.
void require(bool ok, const char* what);

// Abort the test binary on failure, as every maker here does.
ossl::Pkey generate_rsa(int bits);
ossl::Pkey generate_p256();
// "-----BEGIN {label}-----" around the key's SubjectPublicKeyInfo.
std::string public_key_pem(EVP_PKEY* key, std::string_view label = "PUBLIC KEY");
Bytes public_key_der(EVP_PKEY* key);
// A TLS certificate for `key`: self-signed, a CA; signed by `issuer`/`issuer_key`, a client
// certificate.
ossl::X509Ptr make_certificate(EVP_PKEY* key, std::string_view common_name, X509* issuer = nullptr,
                               EVP_PKEY* issuer_key = nullptr);
std::string certificate_pem(X509* cert);

enum class KeyFile { Plain, EncryptedPbes2, EncryptedPbes1, Sec1 };
// The key as OpenSSL writes it: PKCS#8 ("PRIVATE KEY"), PKCS#8 encrypted with PBES2 and
// AES-256-CBC or with PBES1 (SHA1/3DES), or SEC 1 ("EC PRIVATE KEY").
std::string private_key_pem(EVP_PKEY* key, KeyFile form, std::string_view passphrase = {});

Bytes sha256(ByteView data);

// The key server's AES-CBC: zero IV, no padding, whole blocks only.
Bytes aes_cbc_encrypt_zero_iv(ByteView key, ByteView plain);

Bytes random_bytes(std::mt19937& rng, std::size_t n);
Bytes ascii(std::string_view text);

// Every event of the process-wide pipeline (all levels) while it lives.
using fixtures::LogCapture;

// A TCP port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port();

void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vx::ulvo::test
