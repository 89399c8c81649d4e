/*
 * Wraps an RSA private key held in OpenSSL and signs data with it in one of two forms, PKCS#1 v1.5
 * or the bare SHA-256 digest under raw RSA. A key enters through PEM text, a file or fresh
 * generation, and each route ends in the same shared handle, so a SigningKey that exists holds an
 * RSA key. Failures come back as text in std::unexpected rather than as exceptions. Signing makes
 * its own OpenSSL context per call and leaves the key handle as it was.
 */
#include "vx/key_server/signing_key.hpp"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <iterator>

#include "ossl.hpp"
#include "vx/key_server/crypto.hpp"

namespace vx::key_server {

namespace {

// Takes over the caller's single reference; the last copy of the pointer frees the key, so the raw
// pointer must not be freed elsewhere.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

}  // namespace

std::expected<SigningKey, std::string> SigningKey::from_pem(std::string_view pem) {
  // The BIO reads straight from the caller's memory without a copy, so pem has to outlive the
  // parse.
  const ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // An empty passphrase callback result makes an encrypted key fail instead of prompting.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (key == nullptr) return std::unexpected(openssl_error("signing key PEM"));
  auto shared = share(key);
  // The key is already owned by shared here, so this early return releases it.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::unexpected("signing key is not an RSA key");
  return SigningKey(std::move(shared));
}

std::expected<SigningKey, std::string> SigningKey::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read signing key " + file.string());
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = from_pem(pem);
  // Runs before the result is looked at, so the PEM text is wiped on the failure path as well.
  wipe({reinterpret_cast<std::uint8_t*>(pem.data()), pem.size()});
  if (!key) return std::unexpected(file.string() + ": " + key.error());
  return key;
}

std::expected<SigningKey, std::string> SigningKey::generate(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return std::unexpected(openssl_error("RSA key generation"));
  return SigningKey(share(key));
}

std::size_t SigningKey::modulus_bytes() const { return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())); }

std::expected<Bytes, std::string> SigningKey::sign(ByteView data, SignatureForm form) const {
  const Bytes hash = sha256(data);
  const ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return std::unexpected(openssl_error("RSA sign init"));

  Bytes input;
  if (form == SignatureForm::kPkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
      return std::unexpected(openssl_error("RSA PKCS#1 set-up"));
    }
    input = hash;
  } else {
    // The bare digest right-aligned in a modulus-sized block, raised to d as it is.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
      return std::unexpected(openssl_error("RSA raw set-up"));
    }
    // Raw RSA takes input exactly as long as the modulus: for a 2048-bit key that is 256 - 32 =
    // 224 zero bytes, then the 32-byte digest.
    input.assign(modulus_bytes() - hash.size(), 0);
    input.insert(input.end(), hash.begin(), hash.end());
  }
  std::size_t length = 0;
  // With a null output buffer OpenSSL only reports the largest size the signature may need; the
  // second call does the signing.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size()) != 1) {
    return std::unexpected(openssl_error("RSA sign"));
  }
  Bytes signature(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, input.data(), input.size()) != 1) {
    return std::unexpected(openssl_error("RSA sign"));
  }
  // The second call writes the real length back, which may be below the size first reported.
  signature.resize(length);
  return signature;
}

std::string SigningKey::public_key_pem() const {
  const ossl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key_.get());
  char* data = nullptr;
  // The pointer leads into memory the BIO owns, so the text is copied out before the BIO goes
  // away.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace vx::key_server
