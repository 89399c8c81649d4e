/*
 * Turns a profile into a signed X.509 v3 certificate and converts certificates to and from DER.
 * Issuing runs in a fixed order: the plain fields first, then the extensions, which read the key
 * and names already set, and the signature last, over all of it. The small helpers return false on
 * failure and leave the reason in OpenSSL's error queue; the public functions turn that queue into
 * the text of their error result. Owning pointers free the OpenSSL objects on every return path.
 */
#include "vx/test_certs/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <utility>

namespace vx::test_certs {
namespace {

constexpr long kSecondsPerDay = 24L * 60 * 60;

struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};

// The length is passed explicitly, so the value needn't end in a null. The last two arguments
// append the entry at the end of the name as a component of its own.
bool add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// Entries appear in the name in the order of these calls, and the first failure stops the chain.
// Unlike the other two, the common name is added even when empty.
bool set_subject(X509_NAME* subject, const CertificateProfile& profile) {
  return (profile.organization.empty() || add_name_entry(subject, "O", profile.organization)) &&
         add_name_entry(subject, "CN", profile.common_name) &&
         (profile.serial_number.empty() || add_name_entry(subject, "serialNumber", profile.serial_number));
}

// X509_add_ext stores a copy, so the extension built here is still ours to free. A value OpenSSL
// can't parse gives a null pointer and so false.
bool add_extension(X509* certificate, X509V3_CTX* ctx, int nid, const std::string& value) {
  const std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool set_random_serial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // A first byte of 0x80 becomes 0x00 here and 0x01 on the next line. Without the second step a
  // leading zero would shorten the encoded number; the two fixed bits leave 126 random ones.
  bytes[0] &= 0x7F;  // positive
  bytes[0] |= 0x01;  // and exactly 16 bytes long
  const std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // Writes straight into the serial number the certificate owns, so there is no separate integer
  // to free.
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

std::string basic_constraints(const CertificateProfile& profile) {
  if (!profile.is_ca) return "critical,CA:FALSE";
  std::string value = "critical,CA:TRUE";
  // Tests whether a length is present, not its value: 0 gives "critical,CA:TRUE,pathlen:0", while
  // an empty optional sets no limit. For a non-CA profile the length is ignored.
  if (profile.path_length) value += ",pathlen:" + std::to_string(*profile.path_length);
  return value;
}

}  // namespace

CertificateProfile ca_profile(std::string organization, std::string common_name, std::optional<int> path_length,
                              long validity_days) {
  CertificateProfile profile;
  profile.organization = std::move(organization);
  profile.common_name = std::move(common_name);
  profile.is_ca = true;
  profile.path_length = path_length;
  profile.key_usage = "critical,keyCertSign,cRLSign";
  profile.validity_days = validity_days;
  return profile;
}

// Leaves is_ca false and both the serial number and the extended key usage empty; a caller can set
// the latter two on the returned profile.
CertificateProfile leaf_profile(std::string organization, std::string common_name, std::string key_usage,
                                long validity_days) {
  CertificateProfile profile;
  profile.organization = std::move(organization);
  profile.common_name = std::move(common_name);
  profile.key_usage = std::move(key_usage);
  profile.validity_days = validity_days;
  return profile;
}

std::expected<Certificate, std::string> issue_certificate(EVP_PKEY* subject_key, const CertificateProfile& profile,
                                                          X509* issuer, EVP_PKEY* signer_key) {
  Certificate certificate(X509_new());
  if (!certificate) return std::unexpected(openssl_error("X509_new"));
  X509* cert = certificate.get();
  // Points into the certificate and isn't freed separately. When self-signed, this same name is
  // copied as the issuer, so set_subject has to run first.
  X509_NAME* subject = X509_get_subject_name(cert);
  // Both times are offsets from now, the first in seconds and the second in days: validity_days of
  // 30 runs from one day ago to 30 days ahead.
  const bool ok =
      X509_set_version(cert, X509_VERSION_3) == 1 && set_random_serial(cert) &&
      X509_gmtime_adj(X509_getm_notBefore(cert), -kSecondsPerDay) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(profile.validity_days), 0, nullptr) != nullptr &&
      set_subject(subject, profile) &&
      X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1 &&
      X509_set_pubkey(cert, subject_key) == 1;
  if (!ok) return std::unexpected(openssl_error("certificate fields of " + profile.common_name));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Without an issuer the certificate stands in as its own. The "hash" identifier is computed from
  // the subject's public key, which is why X509_set_pubkey comes earlier.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  // The subject key identifier goes before the authority's: a self-signed certificate's
  // authority key identifier is taken from it.
  const bool extended =
      add_extension(cert, &ctx, NID_basic_constraints, basic_constraints(profile)) &&
      add_extension(cert, &ctx, NID_key_usage, profile.key_usage) &&
      (profile.extended_key_usage.empty() || add_extension(cert, &ctx, NID_ext_key_usage, profile.extended_key_usage)) &&
      add_extension(cert, &ctx, NID_subject_key_identifier, "hash") &&
      add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!extended) return std::unexpected(openssl_error("certificate extensions of " + profile.common_name));
  // Signing comes last because the signature covers the fields and extensions; changing either
  // afterwards would make it invalid.
  if (X509_sign(cert, signer_key, EVP_sha256()) <= 0) {
    return std::unexpected(openssl_error("signing the certificate of " + profile.common_name));
  }
  return certificate;
}

std::expected<std::vector<std::uint8_t>, std::string> certificate_der(X509* certificate) {
  // Starting from null makes i2d_X509 allocate the buffer itself, which is why it is released with
  // OPENSSL_free once copied.
  unsigned char* data = nullptr;
  const int length = i2d_X509(certificate, &data);
  if (length <= 0) return std::unexpected(openssl_error("certificate DER"));
  std::vector<std::uint8_t> out(data, data + length);
  OPENSSL_free(data);
  return out;
}

std::expected<Certificate, std::string> parse_certificate(std::span<const std::uint8_t> der) {
  // d2i_X509 advances the pointer it is given, so it works on a local copy.
  const unsigned char* cursor = der.data();
  Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate) return std::unexpected(openssl_error("certificate DER parse"));
  return certificate;
}

std::string openssl_error(std::string_view what) {
  std::string text(what);
  text += ":";
  bool any = false;
  // Takes the oldest error first and removes it, so errors left over from earlier calls on this
  // thread show up too. Two entries read "what: first; second".
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += any ? "; " : " ";
    text += buffer;
    any = true;
  }
  if (!any) text += " (no OpenSSL error queued)";
  return text;
}

}  // namespace vx::test_certs
