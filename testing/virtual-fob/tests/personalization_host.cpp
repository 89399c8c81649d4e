#include "personalization_host.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "vfob/hex.hpp"

namespace vfob::testing_host {

Bytes encode_dgi(std::uint16_t tag, const Bytes& value) {
  Bytes out{static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
  if (value.size() <= 254) {
    out.push_back(static_cast<std::uint8_t>(value.size()));
  } else {
    out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(value.size() >> 8),
                           static_cast<std::uint8_t>(value.size())});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes encrypt_under_dek(const Aes128Key& dek, const Bytes& plain, bool pad) {
  Bytes input = plain;
  if (pad) {
    input.push_back(0x80);
    while (input.size() % 16 != 0) input.push_back(0x00);
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
  const unsigned char iv[16] = {};
  Bytes out(input.size() + 16);
  int length = 0;
  int final_length = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, dek.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data(), &length, input.data(),
                        static_cast<int>(input.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + length, &final_length) != 1) {
    throw std::runtime_error("test host: AES-CBC encryption failed");
  }
  out.resize(static_cast<std::size_t>(length + final_length));
  return out;
}

bool Personalizer::open(std::uint8_t level) {
  next_block_ = 0;
  host_.reset();
  if (fob_.transmit(Bytes{0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x08, 0x57, 0x00})
          .back() != 0x00) {
    return false;
  }
  TestHost host(development_keys(), {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28});
  if (!host.accept(fob_.transmit(host.initialize_update()))) return false;
  if (fob_.transmit(host.external_authenticate(level)) != Bytes{0x90, 0x00}) return false;
  host_ = host;
  return true;
}

std::string Personalizer::store_data(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
  Bytes command{0x80, 0xE2, p1, p2};
  if (!data.empty()) {
    command.push_back(static_cast<std::uint8_t>(data.size()));
    command.insert(command.end(), data.begin(), data.end());
  }
  return to_hex(fob_.transmit(host().wrap(command)));
}

std::string Personalizer::store_block(const Bytes& data) {
  std::string answer = store_data(0x00, next_block_, data);
  if (answer == "9000") ++next_block_;
  return answer;
}

std::string Personalizer::send_dgis(const std::vector<DgiData>& dgis, std::size_t max_block) {
  std::string answer = "9000";
  for (const DgiData& dgi : dgis) {
    const Bytes encoded = encode_dgi(dgi.tag, dgi.value);
    for (std::size_t at = 0; at < encoded.size() && answer == "9000"; at += max_block) {
      const std::size_t size = std::min(max_block, encoded.size() - at);
      answer = store_block(Bytes(encoded.begin() + static_cast<std::ptrdiff_t>(at),
                                 encoded.begin() + static_cast<std::ptrdiff_t>(at + size)));
    }
  }
  return answer;
}

std::string Personalizer::close() { return store_data(0x80, next_block_, {}); }

}  // namespace vfob::testing_host
