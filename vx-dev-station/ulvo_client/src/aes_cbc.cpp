/*
 * Decrypts a buffer in one pass through OpenSSL's EVP interface, with the cipher chosen by key
 * length, and returns a plaintext exactly as long as the input.
 */
#include "aes_cbc.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "openssl_error.hpp"
#include "vx/base/ossl.hpp"

namespace vx::ulvo::detail {
namespace {


}  // namespace

std::expected<SecretBytes, std::string> aes_cbc_decrypt_zero_iv(ByteView key, ByteView data) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 32 ? EVP_aes_256_cbc() : nullptr;
  if (cipher == nullptr) return std::unexpected(fmt::format("invalid key length {}", key.size()));
  // 47 bytes stop here with this fixed text; 48 go on as three blocks.
  if (data.size() % 16 != 0) return std::unexpected(std::string("Unpad Error"));
  const std::array<std::uint8_t, 16> iv{};
  const ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());  // freeing clears the key schedule
  SecretBytes out(data.size());
  int written = 0;
  int final_written = 0;
  // Padding is switched off before any data goes in; otherwise OpenSSL would hold back the last
  // block and reject or strip it as PKCS#7. With it off, 48 bytes in must give 48 out.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != data.size()) {
    return std::unexpected(openssl_error("decryption failed"));
  }
  return out;
}

}  // namespace vx::ulvo::detail
