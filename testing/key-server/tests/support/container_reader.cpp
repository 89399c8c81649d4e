/*
 * Takes a crypto container apart and checks its RSA signature in either of two forms.
 * read_container cuts the bytes into header values, checksum, CID, payload, signature and the
 * stretch the signature covers, and the signature checks work on those last two. read_payload
 * splits a payload that the caller has already decrypted into length-prefixed fields. Both readers
 * compare lengths with the input size before they cut, and report the first broken rule through
 * failed().
 */
#include "support/container_reader.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <iterator>

namespace vx::key_server::testing {

namespace {

// Reads without a bounds check, so the caller must know that `at + 3` lies inside the view. The
// lowest byte comes first: 5D 00 00 00 is 93.
std::uint32_t le32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint32_t be32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

Bytes slice(ByteView b, std::size_t at, std::size_t size) { return Bytes(b.begin() + at, b.begin() + at + size); }

// Lets a reader record the reason and leave in one return statement. T must be named at the call,
// because nothing in the arguments reveals it.
template <typename T>
std::optional<T> failed(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return std::nullopt;
}

// The caller owns the returned key and must free it; a PEM that does not parse gives null. The BIO
// only reads from the string's memory, so it can be freed here.
EVP_PKEY* public_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

std::optional<ReadContainer> read_container(ByteView b, std::string* error) {
  // 25 bytes up to the checksum plus the 4-byte word after it, before the checksum's own size is
  // known.
  if (b.size() < 29) return failed<ReadContainer>(error, "shorter than the fixed header");
  ReadContainer c;
  // The start code is big-endian, unlike the other words of this header.
  c.start_code = be32(b, 0);
  c.word4 = le32(b, 4);
  c.h0 = le32(b, 8);
  c.payload_length = le32(b, 12);
  c.signature_length = le32(b, 16);
  c.byte20 = b[20];
  c.word21 = static_cast<std::uint16_t>(b[21] | b[22] << 8);
  c.byte23 = b[23];
  c.checksum_algorithm = b[24];
  const std::size_t sizes[] = {32, 64, 48, 64};
  // This has to come before the table lookup, which has entries for 0 to 3 only.
  if (c.checksum_algorithm > 3) return failed<ReadContainer>(error, "checksum algorithm above 3");
  const std::size_t checksum_size = sizes[c.checksum_algorithm];
  // 25 header bytes, the checksum, a 4-byte word and a 64-byte CID. With algorithm 0 that makes
  // 125 bytes.
  if (b.size() < 93 + checksum_size) return failed<ReadContainer>(error, "shorter than the CID's end");
  c.checksum = slice(b, 25, checksum_size);
  c.word_after_checksum = le32(b, 25 + checksum_size);
  c.cid = slice(b, 29 + checksum_size, 64);
  // Widened before adding, so that with a 64-bit size_t two large 32-bit values cannot wrap to a
  // small sum and pass the length check.
  const std::size_t payload_end = std::size_t{c.h0} + c.payload_length;
  if (b.size() < payload_end + c.signature_length) return failed<ReadContainer>(error, "shorter than its lengths");
  c.payload = slice(b, c.h0, c.payload_length);
  c.signature = slice(b, payload_end, c.signature_length);
  c.signed_part = slice(b, 0, payload_end);
  return c;
}

std::optional<ReadPayload> read_payload(ByteView b, std::string* error) {
  // Five 32-bit words, all big-endian here, in contrast to the container's header.
  if (b.size() < 20) return failed<ReadPayload>(error, "payload under 20 bytes");
  ReadPayload p;
  p.start_code = be32(b, 0);
  p.word4 = be32(b, 4);
  p.word8 = be32(b, 8);
  p.word12 = be32(b, 12);
  p.fields_length = be32(b, 16);
  if (b.size() < 20 + std::size_t{p.fields_length}) return failed<ReadPayload>(error, "field list past the end");
  const std::size_t end = 20 + std::size_t{p.fields_length};
  std::size_t at = 20;
  // Each field has a two-byte big-endian length: 00 03 AA BB CC adds a 3-byte field and moves on
  // by 5. A length of zero adds an empty field and still advances by 2, so the loop ends.
  while (end - at >= 2) {
    const std::size_t length = std::size_t{b[at]} << 8 | b[at + 1];
    at += 2;
    if (end - at < length) return failed<ReadPayload>(error, "field runs past the list");
    p.fields.push_back(slice(b, at, length));
    at += length;
  }
  p.trailer = slice(b, end, b.size() - end);
  return p;
}

bool pkcs1_signature_valid(const ReadContainer& container, const std::string& public_key_pem) {
  EVP_PKEY* key = public_key(public_key_pem);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL may return negative values for errors, so only exactly 1 counts as a match.
  const bool valid = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                     EVP_DigestVerify(ctx, container.signature.data(), container.signature.size(),
                                      container.signed_part.data(), container.signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return valid;
}

bool raw_digest_signature_valid(const ReadContainer& container, const std::string& public_key_pem) {
  EVP_PKEY* key = public_key(public_key_pem);
  if (key == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes recovered(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t length = recovered.size();
  // Without padding the public-key operation returns the whole block, as long as the modulus,
  // zeros included.
  const bool recovered_ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
                            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                            EVP_PKEY_verify_recover(ctx, recovered.data(), &length, container.signature.data(),
                                                    container.signature.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!recovered_ok || length != recovered.size()) return false;
  unsigned char digest[32];
  EVP_Digest(container.signed_part.data(), container.signed_part.size(), digest, nullptr, EVP_sha256(), nullptr);
  // For a 2048-bit key this is 224 zero bytes followed by the 32-byte SHA-256 digest.
  Bytes expected(recovered.size() - 32, 0);
  expected.insert(expected.end(), digest, digest + 32);
  return recovered == expected;
}

std::string read_text_file(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vx::key_server::testing
