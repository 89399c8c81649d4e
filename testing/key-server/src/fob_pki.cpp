/*
 * Provides the certificate chain for fobs: a root, an intermediate (ICA) below it, and device
 * certificates signed by the ICA. A FobPki comes either from generate, which makes new keys, or
 * from load, which reads PEM files; both end in assemble, which stores what later calls need. From
 * then on issue_device_certificate signs with the stored ICA key. OpenSSL objects are held in
 * shared pointers that carry the matching free function.
 */
#include "vx/key_server/fob_pki.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "ossl.hpp"
#include "vx/key_server/crypto.hpp"
#include "vx/test_certs/certificate.hpp"

namespace vx::key_server {

namespace {

std::shared_ptr<EVP_PKEY> share_key(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }
std::shared_ptr<X509> share_cert(X509* cert) { return {cert, X509_free}; }

// The subject organisation of every certificate of the fob chain.
constexpr std::string_view kOrganization = "VX test fob PKI";

// Self-signed when issuer is null (signer_key is then the subject's key).
std::expected<std::shared_ptr<X509>, std::string> make_cert(const test_certs::CertificateProfile& profile,
                                                            EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* signer_key) {
  // A null issuer yields the self-signed root; otherwise the signer key has to belong to the
  // issuer. release hands the certificate to the shared pointer, which frees it from then on.
  auto cert = test_certs::issue_certificate(subject_key, profile, issuer, signer_key);
  if (!cert) return std::unexpected(cert.error());
  return share_cert(cert->release());
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& file) {
  // Binary mode hands the bytes to the PEM reader as they are in the file.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::expected<std::shared_ptr<X509>, std::string> load_cert(const std::filesystem::path& file) {
  auto text = read_text(file);
  if (!text) return std::unexpected(text.error());
  const ossl::Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  // Reads only the first certificate in the file; any that follow are ignored.
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return std::unexpected(openssl_error(file.string()));
  return share_cert(cert);
}

}  // namespace

// Returns the new key in two forms: the EVP_PKEY for issuing the certificate and the bare scalar
// for the payload's private key field.
std::expected<FobKey, std::string> generate_fob_key() {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (raw == nullptr) return std::unexpected(openssl_error("P-256 key generation"));
  auto key = share_key(raw);
  // Must start as null: that tells OpenSSL to allocate the number, which then belongs to us and is
  // passed to owned.
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    return std::unexpected(openssl_error("P-256 private scalar"));
  }
  const ossl::Bn owned(d);
  Secret scalar(32);
  // Pads on the left to 32 bytes. About one scalar in 256 starts with a zero byte, and an unpadded
  // conversion would write it one byte short and shift the rest.
  if (BN_bn2binpad(owned.get(), scalar.span().data(), 32) != 32) {
    return std::unexpected(openssl_error("P-256 private scalar"));
  }
  return FobKey{std::move(scalar), std::move(key)};
}

std::expected<FobPki, std::string> FobPki::generate() {
  auto root_key = share_key(EVP_EC_gen("P-256"));
  auto ica_key = share_key(EVP_EC_gen("P-256"));
  // Key generation may return null. The shared pointer then holds null and tests false, and
  // freeing null does nothing, so one check after both calls is enough.
  if (!root_key || !ica_key) return std::unexpected(openssl_error("fob PKI key generation"));
  // The root has no issuer and signs itself with its own key; the ICA below names the root as
  // issuer and is signed with the root key.
  auto root = make_cert(test_certs::ca_profile(std::string(kOrganization), "VX test CMS root", std::nullopt, 7300),
                        root_key.get(), nullptr, root_key.get());
  if (!root) return std::unexpected(root.error());
  auto ica = make_cert(test_certs::ca_profile(std::string(kOrganization), "VX test fob ICA", 0, 7300), ica_key.get(),
                       root->get(), root_key.get());
  if (!ica) return std::unexpected(ica.error());
  // The root key is not passed on and is freed on return, so a generated FobPki can issue device
  // certificates but no further ICA.
  return assemble(root->get(), std::move(*ica), std::move(ica_key));
}

std::expected<FobPki, std::string> FobPki::load(const std::filesystem::path& root_cert,
                                                const std::filesystem::path& ica_cert,
                                                const std::filesystem::path& ica_key) {
  auto root = load_cert(root_cert);
  if (!root) return std::unexpected(root.error());
  auto ica = load_cert(ica_cert);
  if (!ica) return std::unexpected(ica.error());
  auto key_text = read_text(ica_key);
  if (!key_text) return std::unexpected(key_text.error());
  const ossl::Bio bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  // The callback supplies no passphrase. Without it OpenSSL would prompt on the terminal and block
  // the server; with it an encrypted key file fails to load.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  // The PEM text holds the private key in the clear, so it is wiped before the result is looked
  // at, on success and failure alike.
  wipe({reinterpret_cast<std::uint8_t*>(key_text->data()), key_text->size()});
  if (key == nullptr) return std::unexpected(openssl_error(ica_key.string()));
  auto shared_key = share_key(key);
  // Without this check a mixed-up pair of files would show only later, as device certificates
  // whose signature does not verify against the ICA.
  if (X509_check_private_key(ica->get(), key) != 1) {
    return std::unexpected(ica_key.string() + ": key does not match " + ica_cert.string());
  }
  return assemble(root->get(), std::move(*ica), std::move(shared_key));
}

// The root is needed only for its DER form, so a borrowed pointer is enough. The ICA and its key
// are kept, because each device certificate is signed with them.
std::expected<FobPki, std::string> FobPki::assemble(X509* root, std::shared_ptr<X509> ica,
                                                    std::shared_ptr<EVP_PKEY> ica_key) {
  auto root_der = test_certs::certificate_der(root);
  auto ica_der = test_certs::certificate_der(ica.get());
  if (!root_der || !ica_der) return std::unexpected(openssl_error("fob PKI DER"));
  FobPki pki;
  pki.root_der_ = std::move(*root_der);
  pki.ica_der_ = std::move(*ica_der);
  pki.ica_ = std::move(ica);
  pki.ica_key_ = std::move(ica_key);
  return pki;
}

// Leaves the FobPki unchanged and returns DER, the form that goes straight into the payload. Only
// the public half of fob_key ends up in the certificate.
std::expected<Bytes, std::string> FobPki::issue_device_certificate(EVP_PKEY* fob_key, std::string_view common_name,
                                                                   std::string_view serial_number) const {
  auto profile = test_certs::leaf_profile(std::string(kOrganization), std::string(common_name),
                                          "critical,digitalSignature", 7300);
  profile.serial_number = serial_number;
  auto cert = make_cert(profile, fob_key, ica_.get(), ica_key_.get());
  if (!cert) return std::unexpected(cert.error());
  return test_certs::certificate_der(cert->get());
}

}  // namespace vx::key_server
