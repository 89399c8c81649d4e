/*
 * Provides the AES operations under the SCP03 code, built on OpenSSL's EVP interface: CMAC, CBC
 * encryption without padding, and single-block encryption, which is CBC with a zero IV. Keys must
 * be 16 bytes, and a wrong size or a failed OpenSSL call comes back as an error text. No key or
 * chaining state is kept between calls.
 */
#include "vx/scp03/aes.hpp"
#include "vx/base/ossl.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vx::scp03 {
namespace {

// One fetched CMAC implementation for the process; fetching is the expensive part.
EVP_MAC* cmac_algorithm() {
  // A function-local static is initialised once even when several threads arrive together.
  static const ossl::Mac mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  return mac.get();
}

std::expected<Bytes, std::string> cbc(ByteView key, const Block& iv, ByteView plain) {
  if (key.size() != 16) return std::unexpected(std::string("AES key must be 16 bytes"));
  // OpenSSL's own padding is switched off below, so the caller must pad first.
  if (plain.size() % 16 != 0) return std::unexpected(std::string("AES-CBC input is not whole blocks"));
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The spare block leaves room for what the EVP calls may write; the resize at the end trims it,
  // so 32 bytes in give 32 out.
  Bytes out(plain.size() + 16);
  int written = 0;
  int final_written = 0;
  // The calls run left to right and the first failure skips the rest. Padding is set after the
  // init and before any data.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    return std::unexpected(std::string("AES-CBC encryption failed"));
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

}  // namespace

std::expected<Block, std::string> aes_cmac(ByteView key, ByteView message) {
  if (key.size() != 16) return std::unexpected(std::string("AES key must be 16 bytes"));
  ossl::MacCtx ctx(EVP_MAC_CTX_new(cmac_algorithm()));
  // The parameter constructor takes a non-const char pointer, hence the local array. The length 0
  // passed with it means that the string is measured up to its terminator.
  char cipher[] = "AES-128-CBC";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_construct_end()};
  Block out{};
  std::size_t length = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    return std::unexpected(std::string("AES-CMAC failed"));
  }
  return out;
}

std::expected<Block, std::string> aes_encrypt_block(ByteView key, const Block& block) {
  // CBC XORs the first block with the IV, so with zeros a single block comes out as plain AES of
  // the input.
  const Block zero_iv{};
  auto encrypted = cbc(key, zero_iv, block);
  if (!encrypted) return std::unexpected(encrypted.error());
  Block out{};
  std::copy(encrypted->begin(), encrypted->end(), out.begin());
  return out;
}

std::expected<Bytes, std::string> aes_cbc_encrypt(ByteView key, const Block& iv, ByteView plain) {
  return cbc(key, iv, plain);
}

bool equal_constant_time(ByteView a, ByteView b) {
  // The sizes are compared first, as CRYPTO_memcmp reads the same number of bytes from both sides.
  // Only the contents are compared in constant time, not the lengths.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vx::scp03
