/*
 * Plays the station's side against a virtual fob: it loads the applet's data over a secure
 * channel, reads long answers back and checks signatures. fob_dgis() turns the contents into
 * tagged values, and Personalizer sends them as numbered STORE DATA blocks. The order is fixed:
 * open() starts the session and the block count, store_block() and send_dgis() continue it, and
 * close() sends the last block. read_following() and signature_verifies() need no session and work
 * on a plain answer. Failures of OpenSSL are thrown, while refusals by the card are returned.
 */
#include "personalization_host.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "vfob/hex.hpp"

namespace vfob::testing_host {

// Contents that are empty or not set produce no DGI at all, which is how the tests get a fob
// without an SPID, a certificate or a key.
std::vector<DgiData> fob_dgis(const FobContents& contents) {
  std::vector<DgiData> dgis;
  if (!contents.spid.empty()) {
    dgis.push_back({kSpidDgi, {contents.spid.begin(), contents.spid.end()}});
  }
  for (std::size_t i = 0; i < kCertificateCount; ++i) {
    if (!contents.certificates[i].empty()) {
      dgis.push_back({kCertificateDgis[i], contents.certificates[i]});
    }
  }
  if (contents.scalar) {
    // The private key is the one value encrypted here, under the DEK of the development keys; the
    // SPID and the certificates go in as they are.
    dgis.push_back({kPrivateKeyDgi, encrypt_under_dek(development_keys().dek,
                                                      {contents.scalar->begin(),
                                                       contents.scalar->end()})});
  }
  return dgis;
}

// A length up to 254 takes one byte. From 255 on it is FF and two bytes, because FF itself is the
// marker: 600 becomes FF 02 58. The value must not exceed 65535 bytes.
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

// With pad, 80 and then zeros fill up the last block, and a full input gets a whole block more: 32
// bytes become 48. Without pad the input must be a multiple of 16 bytes; OpenSSL's own padding is
// switched off, so another length makes the final step fail and this function throw.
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

// Old state is cleared first and host_ is set only after the card has accepted both authentication
// steps. A failed open() therefore leaves no session behind.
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

// Without data the command has no Lc byte, as close() needs it. wrap() then applies the session's
// protection, so the commands must reach the card in the order they were wrapped.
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
  // The number moves on only after success, so a refused block can be sent again under the same
  // number.
  if (answer == "9000") ++next_block_;
  return answer;
}

// Each DGI starts a new block. A 600-byte certificate encodes to 605 bytes and goes out as 239 +
// 239 + 127. After the first refusal nothing more is sent and that answer is returned; an empty
// list gives 9000. max_block must be above 0, or the loop would not advance, and small enough for
// a one-byte Lc.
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

// P1 80 marks the last block. It carries the next number in turn but no data.
std::string Personalizer::close() { return store_data(0x80, next_block_, {}); }

// Blocks of 239 bytes leave 16 of the 255 that a one-byte Lc can count for what wrap() adds. The
// result is a status word, or "no session" if open() failed.
std::string Personalizer::personalize(const std::vector<DgiData>& dgis) {
  if (!open()) return "no session";
  const std::string answer = send_dgis(dgis, 239);
  return answer == "9000" ? close() : answer;
}

// Follows 61xx with GET RESPONSE and 6Cxx with the same command and the length the card named,
// until another status word ends the read. Each status word is recorded, including 6Cxx. The limit
// of 64 exchanges stops a card that would go on forever.
ReadResult read_following(VirtualFob& fob, Bytes command) {
  ReadResult result;
  for (int exchanges = 0; exchanges < 64; ++exchanges) {
    Bytes answer = fob.transmit(command);
    if (answer.size() < 2) throw std::runtime_error("test host: no status word");
    const std::uint8_t sw1 = answer[answer.size() - 2];
    const std::uint8_t sw2 = answer.back();
    result.status_words.push_back(to_hex(Bytes{sw1, sw2}));
    if (sw1 == 0x6C) {
      command.back() = sw2;  // the command ended with its Le
      continue;
    }
    result.data.insert(result.data.end(), answer.begin(), answer.end() - 2);
    if (sw1 != 0x61) return result;
    // SW2 becomes Le: 615A asks for 90 bytes, and 6100 gives Le 00, which asks for as many as
    // possible. The command again ends with its Le, so a 6Cxx to it is handled as well.
    command = {0x00, 0xC0, 0x00, 0x00, sw2};
  }
  throw std::runtime_error("test host: the card never ended its answer");
}

namespace {

// The free function is part of the type, so a pointer needs no stored deleter and cannot be paired
// with the wrong one at run time.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

// OPENSSL_free is a macro and cannot be a template argument, so Deleter needs this function.
void free_der(unsigned char* der) { OPENSSL_free(der); }

// The public key (uncompressed point) of scalar, as an EVP_PKEY that can only verify.
Owned<EVP_PKEY, EVP_PKEY_free> public_key(const PrivateScalar& scalar) {
  // Multiplies the curve's generator by the scalar and builds a key from the resulting point
  // alone.
  const Owned<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const Owned<BIGNUM, BN_free> d(
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  const Owned<EC_POINT, EC_POINT_free> q(group ? EC_POINT_new(group.get()) : nullptr);
  // 65 bytes: the leading format byte and two coordinates of 32 bytes.
  unsigned char point[65];
  if (!d || !q ||
      EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point,
                         sizeof point, nullptr) != sizeof point) {
    throw std::runtime_error("test host: public key");
  }
  // The builder may refer to the point's bytes rather than copy them, so the array has to live
  // until OSSL_PARAM_BLD_to_param() has run.
  const Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                       sizeof point) != 1) {
    throw std::runtime_error("test host: key parameters");
  }
  const Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw std::runtime_error("test host: EC key");
  }
  return Owned<EVP_PKEY, EVP_PKEY_free>(key);
}

}  // namespace

// A wrong length or a signature that does not fit gives false; an exception means that the check
// itself could not be set up.
bool signature_verifies(const PrivateScalar& scalar, const Bytes& message, const Bytes& r_s) {
  if (r_s.size() != 64) return false;
  // r s -> DER ECDSA-Sig-Value.
  Owned<ECDSA_SIG, ECDSA_SIG_free> signature(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(r_s.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(r_s.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0() takes over r and s only when it succeeds. On this path they still belong to
  // this function and are freed here; BN_free() accepts null.
  if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw std::runtime_error("test host: signature");
  }
  // A null pointer makes i2d_ECDSA_SIG() allocate the buffer, which der_owner then frees on each
  // way out.
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(signature.get(), &der);
  const Owned<unsigned char, free_der> der_owner(der);
  if (der_size <= 0) throw std::runtime_error("test host: DER signature");

  const auto key = public_key(scalar);
  const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    throw std::runtime_error("test host: verify");
  }
  // The message is hashed with SHA-256 here, so callers pass the raw challenge. Results other than
  // 1, including errors, count as not verified.
  return EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(der_size), message.data(),
                          message.size()) == 1;
}

}  // namespace vfob::testing_host
