// X.509 v3 certificates for the test PKIs, issued from a profile with OpenSSL; DER in and out.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::test_certs {

struct CertificateProfile {
  std::string organization;        // subject O, left out when empty
  std::string common_name;         // subject CN
  std::string serial_number;       // subject serialNumber, left out when empty
  bool is_ca = false;
  std::optional<int> path_length;  // CAs only
  std::string key_usage;           // an OpenSSL extension value, e.g. "critical,keyCertSign,cRLSign"
  std::string extended_key_usage;  // e.g. "clientAuth", left out when empty
  long validity_days = 3650;
};

// A CA: CA:TRUE (with the path length when given), keyCertSign and cRLSign.
[[nodiscard]] CertificateProfile ca_profile(std::string organization, std::string common_name,
                                            std::optional<int> path_length, long validity_days);
// An end-entity certificate: CA:FALSE with the given key usage.
[[nodiscard]] CertificateProfile leaf_profile(std::string organization, std::string common_name,
                                              std::string key_usage, long validity_days);

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Valid from a day ago for the profile's days, a random positive serial of exactly 16 bytes,
// basic constraints, key usage and the subject and authority key identifiers; signed with
// SHA-256 by `signer_key`. `issuer` null: self-signed (`signer_key` is the subject's key).
[[nodiscard]] std::expected<Certificate, std::string> issue_certificate(EVP_PKEY* subject_key,
                                                                        const CertificateProfile& profile,
                                                                        X509* issuer, EVP_PKEY* signer_key);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> certificate_der(X509* certificate);
[[nodiscard]] std::expected<Certificate, std::string> parse_certificate(std::span<const std::uint8_t> der);

// "{what}: " followed by the texts of OpenSSL's error queue (which it empties).
[[nodiscard]] std::string openssl_error(std::string_view what);

}  // namespace vx::test_certs
