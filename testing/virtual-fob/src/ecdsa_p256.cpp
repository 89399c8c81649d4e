/*
 * Signs a message with a raw P-256 scalar and returns r and s at fixed width. sign() first has
 * key_pair() turn the scalar into an OpenSSL key, then signs through the EVP interface and unpacks
 * the DER result. Each OpenSSL object is held by an Owned pointer, so a throw from check() frees
 * what was made before it.
 */
#include "ecdsa_p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace vfob::ecdsa {
namespace {

// Makes a C free function part of the pointer's type, so no function pointer has to be stored or
// passed at run time.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

void check(bool ok) {
  if (!ok) throw std::runtime_error("ECDSA: OpenSSL failed");
}

// The key pair of the scalar: the public point is computed, since OpenSSL wants both.
Owned<EVP_PKEY, EVP_PKEY_free> key_pair(std::span<const std::uint8_t, kScalarSize> scalar) {
  const Owned<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  const Owned<BN_CTX, BN_CTX_free> bn_context(BN_CTX_new());
  const Owned<BIGNUM, BN_clear_free> priv(
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  check(group && bn_context && priv);
  if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    throw std::invalid_argument("not a P-256 private key");
  }
  const Owned<EC_POINT, EC_POINT_free> point(EC_POINT_new(group.get()));
  // The scalar stands in the generator's place, so this computes scalar times G, the public point.
  check(point && EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr,
                              bn_context.get()) == 1);
  // Uncompressed form: one format byte, then X and Y of 32 bytes each, 65 in all.
  std::vector<std::uint8_t> pub(1 + 2 * kScalarSize);
  check(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(),
                           pub.size(), bn_context.get()) == pub.size());

  const Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  check(build != nullptr);
  check(OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                        0) == 1);
  // The builder refers to the number and the public bytes without copying them, so priv and pub
  // must live until OSSL_PARAM_BLD_to_param() has run.
  check(OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1);
  check(OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                         pub.size()) == 1);
  const Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  check(params && context && EVP_PKEY_fromdata_init(context.get()) == 1);
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) == 1);
  return Owned<EVP_PKEY, EVP_PKEY_free>(key);
}

}  // namespace

Signature sign(std::span<const std::uint8_t, kScalarSize> scalar,
               std::span<const std::uint8_t> message) {
  const auto key = key_pair(scalar);
  const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  check(context &&
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1);
  // The first call only asks for the largest DER size; the second writes the signature and sets
  // der_size to its real length, which may be smaller. Parsing must therefore use der_size, not
  // der.size().
  std::size_t der_size = 0;
  check(EVP_DigestSign(context.get(), nullptr, &der_size, message.data(), message.size()) == 1);
  std::vector<std::uint8_t> der(der_size);
  check(EVP_DigestSign(context.get(), der.data(), &der_size, message.data(), message.size()) == 1);

  const unsigned char* at = der.data();
  const Owned<ECDSA_SIG, ECDSA_SIG_free> parsed(
      d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der_size)));
  check(parsed != nullptr);
  Signature out{};
  constexpr int kSize = static_cast<int>(kScalarSize);
  // DER integers vary in length, so each is padded on the left to 32 bytes: a 31-byte r gets a
  // leading 00 and s still starts at offset 32.
  check(BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), out.data(), kSize) == kSize);
  check(BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), out.data() + kScalarSize, kSize) == kSize);
  return out;
}

}  // namespace vfob::ecdsa
