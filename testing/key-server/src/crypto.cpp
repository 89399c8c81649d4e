/*
 * Wraps the OpenSSL primitives that the container code builds on: AES-CBC, AES-CMAC, digests and
 * random bytes. Except for sha256, the operations report failure as an error string built from a
 * short label by openssl_error. The length of an AES key picks the cipher, for encryption and CMAC
 * alike, through one shared table.
 */
#include "vx/key_server/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <string>

#include "ossl.hpp"
#include "vx/test_certs/certificate.hpp"

namespace vx::key_server {

std::string openssl_error(std::string_view what) { return test_certs::openssl_error(what); }

namespace {

const char* aes_cbc_name(std::size_t key_size) {
  switch (key_size) {
    case 16: return "AES-128-CBC";
    case 24: return "AES-192-CBC";
    case 32: return "AES-256-CBC";
    default: return nullptr;
  }
}

// Shared body of both directions. It uses an all-zero IV and no padding, so the output is as long
// as the input and carries no IV; callers have to pad before encrypting and deal with the padding
// after decrypting.
std::expected<Bytes, std::string> aes_cbc(ByteView key, ByteView data, bool encrypt) {
  const char* name = aes_cbc_name(key.size());
  if (name == nullptr) return std::unexpected("AES key must be 16, 24 or 32 bytes, got " + std::to_string(key.size()));
  // With padding switched off, EVP_CipherFinal_ex fails on a partial block; checking here gives a
  // message that names the length.
  if (data.size() % 16 != 0) {
    return std::unexpected("AES-CBC data must be whole blocks, got " + std::to_string(data.size()) + " bytes");
  }
  const ossl::Cipher cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  const ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  if (!cipher || !ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(openssl_error("AES-CBC init"));
  }
  // One block more than the data, the room EVP_CipherUpdate may ask for; the resize at the end
  // trims it to what was written.
  Bytes out(data.size() + 16);
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    // After a failed decryption the buffer may already hold part of the plaintext.
    wipe(out);
    return std::unexpected(openssl_error("AES-CBC"));
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

}  // namespace

std::expected<Bytes, std::string> aes_cbc_encrypt(ByteView key, ByteView data) { return aes_cbc(key, data, true); }
std::expected<Bytes, std::string> aes_cbc_decrypt(ByteView key, ByteView data) { return aes_cbc(key, data, false); }

std::expected<Bytes, std::string> aes_cmac(ByteView key, ByteView message) {
  // OpenSSL's CMAC is configured with the name of a CBC cipher, so the AES-CBC table serves here
  // too.
  const char* name = aes_cbc_name(key.size());
  if (name == nullptr) return std::unexpected("CMAC key must be 16, 24 or 32 bytes, got " + std::to_string(key.size()));
  const ossl::Mac mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!mac) return std::unexpected(openssl_error("CMAC fetch"));
  const ossl::MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  // A length of 0 makes OpenSSL measure the string itself. The const_cast is there because the
  // constructor takes a non-const pointer.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_end()};
  Bytes out(16);
  std::size_t written = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1) {
    return std::unexpected(openssl_error("CMAC"));
  }
  out.resize(written);
  return out;
}

std::expected<Bytes, std::string> digest(std::string_view algorithm, ByteView data) {
  // The algorithm is looked up by name at run time, so a name that OpenSSL does not offer ends in
  // an error, not in an empty digest.
  const ossl::Md md(EVP_MD_fetch(nullptr, std::string(algorithm).c_str(), nullptr));
  if (!md) return std::unexpected(openssl_error("digest " + std::string(algorithm)));
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md.get())));
  unsigned int written = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &written, md.get(), nullptr) != 1) {
    return std::unexpected(openssl_error("digest"));
  }
  out.resize(written);
  return out;
}

// Has a fixed algorithm and size and so returns plain Bytes: derive_container_key can take the
// first 16 of the 32 bytes without a check.
Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int written = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &written, EVP_sha256(), nullptr);
  return out;
}

std::expected<Bytes, std::string> random_bytes(std::size_t count) {
  Bytes out(count);
  // A count of 0 skips the random source and gives an empty result.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    return std::unexpected(openssl_error("random source"));
  }
  return out;
}

}  // namespace vx::key_server
