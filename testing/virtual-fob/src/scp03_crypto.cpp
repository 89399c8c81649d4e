/*
 * Wraps OpenSSL's EVP interface in small functions on 16-byte keys and blocks. Contexts sit in
 * unique_ptrs with matching deleters, so they are freed even when a failure throws. Key derivation
 * is built on the CMAC function, and both cipher functions share one set-up helper.
 */
#include "scp03_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vfob::scp03 {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

EVP_MAC* cmac_algorithm() {
  // Fetched on first use and kept, because a fetch is a costly lookup. The static owns the
  // algorithm, so callers must not free the returned pointer.
  static const std::unique_ptr<EVP_MAC, MacDeleter> algorithm(
      EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_CMAC, nullptr));
  if (!algorithm) fail("fetching CMAC");
  return algorithm.get();
}

std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> cipher_context(bool encrypt,
                                                                     const EVP_CIPHER* cipher,
                                                                     const Block& key,
                                                                     const std::uint8_t* iv) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
  // The null test comes first so that the later calls get a real context. Padding is turned off
  // because OpenSSL would otherwise expect PKCS#7 on decryption and reject data padded with 80 00.
  if (!context ||
      EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
    fail("cipher set-up");
  }
  return context;
}

}  // namespace

Block aes_cmac(const Block& key, std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(EVP_MAC_CTX_new(cmac_algorithm()));
  // A mutable array, since the OSSL_PARAM constructor takes a non-const char pointer; the size 0
  // passed below makes it measure the string itself.
  char cipher_name[] = "AES-128-CBC";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name, 0),
      OSSL_PARAM_construct_end()};
  Block out{};
  std::size_t length = 0;
  if (!context || EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(context.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    fail("AES-CMAC");
  }
  return out;
}

Block derive(const Block& key, std::uint8_t constant, std::uint16_t length_bits,
             std::span<const std::uint8_t> context) {
  // For constant 04 and 128 bits, the eleven zeros are followed by 04 00 00 80 01 and then the
  // context.
  std::vector<std::uint8_t> input(11, 0x00);
  input.push_back(constant);
  input.push_back(0x00);
  input.push_back(static_cast<std::uint8_t>(length_bits >> 8));
  input.push_back(static_cast<std::uint8_t>(length_bits & 0xFF));
  input.push_back(0x01);
  input.insert(input.end(), context.begin(), context.end());
  return aes_cmac(key, input);
}

Block encrypt_block(const Block& key, const Block& block) {
  // ECB uses no IV, hence the null pointer. With padding off, the update call already yields the
  // whole block, so no final call is needed.
  auto context = cipher_context(true, EVP_aes_128_ecb(), key, nullptr);
  Block out{};
  int length = 0;
  if (EVP_CipherUpdate(context.get(), out.data(), &length, block.data(),
                       static_cast<int>(block.size())) != 1 ||
      length != static_cast<int>(out.size())) {
    fail("AES block encryption");
  }
  return out;
}

std::vector<std::uint8_t> cbc_decrypt(const Block& key, const Block& iv,
                                      std::span<const std::uint8_t> data) {
  if (data.size() % kBlockSize != 0) throw std::invalid_argument("CBC data is not whole blocks");
  auto context = cipher_context(false, EVP_aes_128_cbc(), key, iv.data());
  // One spare block, as OpenSSL asks for when decrypting; the resize below cuts the vector to the
  // bytes written.
  std::vector<std::uint8_t> out(data.size() + kBlockSize);
  int length = 0;
  int final_length = 0;
  if (EVP_CipherUpdate(context.get(), out.data(), &length, data.data(),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out.data() + length, &final_length) != 1) {
    fail("AES-CBC decryption");
  }
  out.resize(static_cast<std::size_t>(length + final_length));
  return out;
}

// OPENSSL_cleanse is used because a compiler may drop a plain fill of memory that is not read
// again.
void wipe(Block& block) { OPENSSL_cleanse(block.data(), block.size()); }

}  // namespace vfob::scp03
