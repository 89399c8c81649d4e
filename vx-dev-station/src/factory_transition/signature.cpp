// The signature part of validation: finding the device certificate's key and checking an
// ECDSA P-256 signature with OpenSSL.
#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "vx/station/validation.hpp"
#include "vx/base/ossl.hpp"

namespace vx::station {
namespace {

constexpr std::array<std::uint8_t, 10> kPrime256v1Oid{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 4> kPointBitString{0x03, 0x42, 0x00, 0x04};

// The length is tested first, so a pattern that would run past the end is a mismatch and not a
// read out of bounds.
bool starts_at(ByteView data, std::size_t at, std::span<const std::uint8_t> pattern) {
  return at + pattern.size() <= data.size() && std::equal(pattern.begin(), pattern.end(), data.begin() + at);
}

ossl::Pkey p256_key(ByteView point) {
  ossl::ParamBld builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  // Owning the key before the check means that a failed check also frees it.
  ossl::Pkey owned(key);
  // fromdata does not insist that the point lies on the curve; the check does.
  ossl::PkeyCtx check(EVP_PKEY_CTX_new(owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

}  // namespace

std::expected<GaChallenge, std::string> random_ga_challenge() {
  GaChallenge challenge{};
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
    return std::unexpected(std::string("entropy failed"));
  }
  return challenge;
}

// Scans the bytes instead of parsing the certificate: after the curve's identifier it takes the
// first point header that follows. The header's last byte belongs to the point, so the copy starts
// 3 bytes in and holds that byte plus 64 more.
std::optional<Bytes> find_public_key(ByteView cert) {
  const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(cert.size());
  // The length is signed because the bounds below subtract from it; a very short input then gives
  // a negative bound and no pass, where an unsigned one would wrap.
  for (std::ptrdiff_t i = 0; i < length - 15; ++i) {
    if (!starts_at(cert, static_cast<std::size_t>(i), kPrime256v1Oid) || i + 10 >= length - 68) continue;
    // The bound keeps the copy inside: with 300 bytes j is at most 231, and the copy covers 234 to
    // 298.
    for (std::ptrdiff_t j = i + 10; j < length - 68; ++j) {
      if (starts_at(cert, static_cast<std::size_t>(j), kPointBitString)) {
        const auto begin = cert.begin() + j + 3;
        return Bytes(begin, begin + 65);
      }
    }
  }
  return std::nullopt;
}

// Takes the signature as r and s, 32 bytes each, and re-encodes it as DER, the form
// EVP_DigestVerify expects for ECDSA. The message is passed unhashed, since SHA-256 is applied
// here.
bool verify_p256(ByteView public_key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  const ossl::Pkey key = p256_key(public_key);
  if (!key) return false;
  ossl::EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s when it succeeds, so they are freed by hand only on
  // this path.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_length <= 0) return false;
  ossl::MdCtx md(EVP_MD_CTX_new());
  // Both results are compared with 1 because OpenSSL can also return a negative value for an
  // error, which would otherwise count as true.
  const bool valid = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_length), message.data(),
                                      message.size()) == 1;
  OPENSSL_free(der);
  return valid;
}

}  // namespace vx::station
