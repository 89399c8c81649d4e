/*
 * Checks a container's RSA signature against a public key given as PEM text or already parsed, and
 * loads such a key from a file. The container's header and payload are hashed with SHA-256; the
 * signature is raised to the public exponent, and the resulting block, as long as the modulus, is
 * compared with blocks built from the digest. Failures come back as text through std::expected,
 * and nothing is kept between calls.
 */
#include "vx/ulvo/signature.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "openssl_error.hpp"
#include "vx/base/ossl.hpp"
#include "vx/base/file_read.hpp"
#include "vx/base/hex.hpp"
#include "vx/ulvo/pem.hpp"

namespace vx::ulvo {
namespace {

constexpr std::size_t kDigestLength = 32;
// DER DigestInfo prefix of SHA-256 (RFC 8017, 9.2 note 1).
constexpr std::array<std::uint8_t, 19> kSha256DigestInfo{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::size_t kMinPadding = 8;

using ossl::Bn;

Bn to_bn(ByteView bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// 00 01 FF.. 00 DigestInfo digest, `k` bytes; empty when k is too small for it.
Bytes pkcs1_v15_block(ByteView digest, std::size_t k) {
  const std::size_t t = kSha256DigestInfo.size() + digest.size();
  // With a 32-byte digest t is 19 + 32 = 51, so a modulus under 62 bytes gives an empty block. For
  // k = 256 the FF run fills bytes 2 to 203, the zero separator is byte 204 and DigestInfo starts
  // at 205.
  if (k < t + kMinPadding + 3) return {};
  Bytes block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - t - 1] = 0x00;
  std::copy(kSha256DigestInfo.begin(), kSha256DigestInfo.end(), block.begin() + static_cast<std::ptrdiff_t>(k - t));
  std::copy(digest.begin(), digest.end(), block.end() - static_cast<std::ptrdiff_t>(digest.size()));
  return block;
}

Bytes zero_padded(ByteView digest, std::size_t k) {
  Bytes block(k, 0x00);
  std::copy(digest.begin(), digest.end(), block.end() - static_cast<std::ptrdiff_t>(digest.size()));
  return block;
}

// The length check comes first because CRYPTO_memcmp reads a.size() bytes from both buffers; it
// also makes the empty result of pkcs1_v15_block a mismatch.
bool same(ByteView a, ByteView b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

std::string spaced_upper_hex(ByteView bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> verify_rsa_digest(ByteView signature, const RsaPublicKey& key, ByteView digest) {
  // k is also the block length, so the modulus must come without leading zeros, as read_rsa_spki
  // returns it: one extra zero byte would shift the expected block and no PKCS #1 signature would
  // match.
  const std::size_t k = key.modulus.size();
  if (k == 0) return std::unexpected(std::string("RSA modulus is zero"));
  if (k > kMaxModulusBits / 8) return std::unexpected(fmt::format("RSA modulus larger than {} bits", kMaxModulusBits));
  // Bounds the work of the exponentiation as well; real exponents are a few bytes.
  if (key.exponent.size() > k) return std::unexpected(std::string("RSA exponent larger than the modulus"));
  const Bn s = to_bn(signature);
  const Bn e = to_bn(key.exponent);
  const Bn n = to_bn(key.modulus);
  const Bn m(BN_new());
  const ossl::BnCtx ctx(BN_CTX_new());
  // The allocations are checked together here, before BN_mod_exp is given any of them.
  if (!s || !e || !n || !m || !ctx || BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()) != 1) {
    return std::unexpected("RSA public operation failed: " + detail::openssl_error("out of memory"));
  }
  Bytes block(k);
  if (BN_bn2binpad(m.get(), block.data(), static_cast<int>(k)) != static_cast<int>(k)) {
    return std::unexpected(std::string("RSA public operation failed: result longer than the modulus"));
  }
  // Shorter blocks cannot hold the digest: zero_padded would step back past the start of its
  // buffer. They go on to the mismatch error.
  if (k >= kDigestLength) {
    const Bytes encoded = pkcs1_v15_block(digest, k);
    if (same(block, encoded) || same(block, zero_padded(digest, k))) return {};
  }
  const ByteView first = ByteView(block).first(std::min<std::size_t>(16, block.size()));
  return std::unexpected(fmt::format("RSA mismatch: dec[0..16]={} hash={}", spaced_upper_hex(first), hex::encode_upper(digest)));
}

std::expected<void, std::string> verify_container_signature(const ParsedContainer& container,
                                                            std::string_view public_key_pem) {
  // An empty signature is named before any fault of the key.
  if (container.signature.empty()) return verify_container_signature(container, RsaPublicKey{});
  auto block = parse_pem_block(public_key_pem);
  if (!block) return std::unexpected("parse PEM: " + block.error());
  auto key = read_rsa_spki(block->der.view());
  if (!key) return std::unexpected(key.error());
  return verify_container_signature(container, *key);
}

std::expected<void, std::string> verify_container_signature(const ParsedContainer& container, const RsaPublicKey& key) {
  if (container.signature.empty()) return std::unexpected(std::string("Container signature is empty — cannot verify"));
  const std::size_t signed_length =
      static_cast<std::size_t>(std::uint64_t{container.header.header_length} + container.header.payload_length);
  // The lengths are what the header states, so they are held against the bytes really present
  // before SHA256 reads that many.
  if (signed_length > container.raw.size()) {
    return std::unexpected(std::string("container shorter than its header and payload"));
  }
  std::array<std::uint8_t, kDigestLength> digest{};
  SHA256(container.raw.data(), signed_length, digest.data());
  return verify_rsa_digest(container.signature, key, digest);
}

std::expected<RsaPublicKey, std::string> load_signing_key(const std::string& path) {
  auto bytes = read_regular_file(path, kBundleFileLimit);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", path, bytes.error().reason));
  // The PEM text is a view of `bytes`, not a copy, so `bytes` has to stay alive while it is
  // parsed.
  const std::string_view pem(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto block = parse_pem_block(pem);
  if (!block) return std::unexpected(fmt::format("{}: parse PEM: {}", path, block.error()));
  auto key = read_rsa_spki(block->der.view());
  if (!key) return std::unexpected(fmt::format("{}: {}", path, key.error()));
  return std::move(*key);
}

}  // namespace vx::ulvo
