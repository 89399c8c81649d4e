#include "vx/key_server/fob_pki.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "ossl.hpp"
#include "vx/key_server/crypto.hpp"

namespace vx::key_server {

namespace {

constexpr long kDay = 24L * 60 * 60;

std::shared_ptr<EVP_PKEY> share_key(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }
std::shared_ptr<X509> share_cert(X509* cert) { return {cert, X509_free}; }

std::expected<Bytes, std::string> to_der(X509* cert) {
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return std::unexpected(openssl_error("certificate DER"));
  Bytes der(static_cast<std::size_t>(size));
  unsigned char* cursor = der.data();
  i2d_X509(cert, &cursor);
  return der;
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const ossl::X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool set_random_serial(X509* cert) {
  auto bytes = random_bytes(16);
  if (!bytes) return false;
  (*bytes)[0] &= 0x7F;  // positive
  (*bytes)[0] |= 0x01;  // and exactly 16 bytes long
  const ossl::Bn bn(BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

struct CertSpec {
  std::string_view common_name;
  std::string_view serial_number;  // subject serialNumber attribute, may be empty
  long days = 3650;
  const char* basic_constraints = "critical,CA:FALSE";
  const char* key_usage = "critical,digitalSignature";
};

// Self-signed when issuer is null.
std::expected<std::shared_ptr<X509>, std::string> make_cert(const CertSpec& spec, EVP_PKEY* subject_key,
                                                            X509* issuer, EVP_PKEY* issuer_key) {
  auto cert = share_cert(X509_new());
  const ossl::X509NamePtr name(X509_NAME_new());
  const auto* cn = reinterpret_cast<const unsigned char*>(spec.common_name.data());
  bool ok = cert && name && X509_set_version(cert.get(), X509_VERSION_3) == 1 && set_random_serial(cert.get()) &&
            X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("VX test fob PKI"), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, cn,
                                       static_cast<int>(spec.common_name.size()), -1, 0) == 1;
  if (ok && !spec.serial_number.empty()) {
    ok = X509_NAME_add_entry_by_txt(name.get(), "serialNumber", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(spec.serial_number.data()),
                                    static_cast<int>(spec.serial_number.size()), -1, 0) == 1;
  }
  if (!ok) return std::unexpected(openssl_error("certificate subject"));
  X509* self = cert.get();
  X509* signer = issuer != nullptr ? issuer : self;
  EVP_PKEY* signer_key = issuer_key != nullptr ? issuer_key : subject_key;
  ok = X509_set_subject_name(self, name.get()) == 1 &&
       X509_set_issuer_name(self, X509_get_subject_name(signer)) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(self), -kDay) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(self), spec.days * kDay) != nullptr &&
       X509_set_pubkey(self, subject_key) == 1 &&
       add_extension(self, signer, NID_basic_constraints, spec.basic_constraints) &&
       add_extension(self, signer, NID_key_usage, spec.key_usage) &&
       add_extension(self, signer, NID_subject_key_identifier, "hash") &&
       add_extension(self, signer, NID_authority_key_identifier, "keyid:always") &&
       X509_sign(self, signer_key, EVP_sha256()) > 0;
  if (!ok) return std::unexpected(openssl_error("certificate " + std::string(spec.common_name)));
  return cert;
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::expected<std::shared_ptr<X509>, std::string> load_cert(const std::filesystem::path& file) {
  auto text = read_text(file);
  if (!text) return std::unexpected(text.error());
  const ossl::Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return std::unexpected(openssl_error(file.string()));
  return share_cert(cert);
}

}  // namespace

std::expected<FobKey, std::string> generate_fob_key() {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (raw == nullptr) return std::unexpected(openssl_error("P-256 key generation"));
  auto key = share_key(raw);
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    return std::unexpected(openssl_error("P-256 private scalar"));
  }
  const ossl::Bn owned(d);
  Secret scalar(32);
  if (BN_bn2binpad(owned.get(), scalar.span().data(), 32) != 32) {
    return std::unexpected(openssl_error("P-256 private scalar"));
  }
  return FobKey{std::move(scalar), std::move(key)};
}

std::expected<FobPki, std::string> FobPki::generate() {
  auto root_key = share_key(EVP_EC_gen("P-256"));
  auto ica_key = share_key(EVP_EC_gen("P-256"));
  if (!root_key || !ica_key) return std::unexpected(openssl_error("fob PKI key generation"));
  auto root = make_cert({.common_name = "VX test CMS root",
                         .serial_number = {},
                         .days = 7300,
                         .basic_constraints = "critical,CA:TRUE",
                         .key_usage = "critical,keyCertSign,cRLSign"},
                        root_key.get(), nullptr, nullptr);
  if (!root) return std::unexpected(root.error());
  auto ica = make_cert({.common_name = "VX test fob ICA",
                        .serial_number = {},
                        .days = 7300,
                        .basic_constraints = "critical,CA:TRUE,pathlen:0",
                        .key_usage = "critical,keyCertSign,cRLSign"},
                       ica_key.get(), root->get(), root_key.get());
  if (!ica) return std::unexpected(ica.error());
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
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  wipe({reinterpret_cast<std::uint8_t*>(key_text->data()), key_text->size()});
  if (key == nullptr) return std::unexpected(openssl_error(ica_key.string()));
  auto shared_key = share_key(key);
  if (X509_check_private_key(ica->get(), key) != 1) {
    return std::unexpected(ica_key.string() + ": key does not match " + ica_cert.string());
  }
  return assemble(root->get(), std::move(*ica), std::move(shared_key));
}

std::expected<FobPki, std::string> FobPki::assemble(X509* root, std::shared_ptr<X509> ica,
                                                    std::shared_ptr<EVP_PKEY> ica_key) {
  auto root_der = to_der(root);
  auto ica_der = to_der(ica.get());
  if (!root_der || !ica_der) return std::unexpected(openssl_error("fob PKI DER"));
  FobPki pki;
  pki.root_der_ = std::move(*root_der);
  pki.ica_der_ = std::move(*ica_der);
  pki.ica_ = std::move(ica);
  pki.ica_key_ = std::move(ica_key);
  return pki;
}

std::expected<Bytes, std::string> FobPki::issue_device_certificate(EVP_PKEY* fob_key, std::string_view common_name,
                                                                   std::string_view serial_number) const {
  auto cert = make_cert({.common_name = common_name, .serial_number = serial_number, .days = 7300},
                        fob_key, ica_.get(), ica_key_.get());
  if (!cert) return std::unexpected(cert.error());
  return to_der(cert->get());
}

}  // namespace vx::key_server
