/*
 * Builds the byte layouts of a container. encode_payload packs a list of fields into a plaintext
 * block; once that block is encrypted, encode_signed_part computes its checksum and puts the
 * header in front. The signature is not added here: only its length goes into the header, and the
 * caller appends it to the returned bytes. Numbers in the container header are little-endian
 * except for the start code, while those in the payload are big-endian.
 */
#include "vx/key_server/container_format.hpp"

#include <algorithm>

#include "vx/key_server/crypto.hpp"

namespace vx::key_server {

namespace {

void put_be32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_le32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_le16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Must stay in step with checksum_size: header_length counts the size given there, while
// encode_signed_part inserts whatever the digest named here returns.
const char* checksum_digest(std::uint8_t algorithm) {
  switch (algorithm) {
    case 0: return "SHA256";
    case 1: return "SHA512";
    case 2: return "SHA384";
    case 3: return "SHA3-512";
    default: return nullptr;
  }
}

}  // namespace

std::size_t checksum_size(std::uint8_t algorithm) {
  switch (algorithm) {
    case 0: return 32;
    case 1: return 64;
    case 2: return 48;
    case 3: return 64;
    default: return 0;
  }
}

std::expected<Bytes, std::string> payload_checksum(std::uint8_t algorithm, ByteView payload) {
  const char* name = checksum_digest(algorithm);
  if (name == nullptr) return std::unexpected("unknown checksum algorithm " + std::to_string(algorithm));
  return digest(name, payload);
}

std::size_t header_length(const HeaderFields& header) {
  // 93 is the fixed part: 25 bytes up to the checksum, 4 after it and 64 for the CID. Algorithm 0
  // without a gap gives 125, algorithm 1 with a gap of 3 gives 160.
  return 93 + checksum_size(header.checksum_algorithm) + header.header_gap;
}

std::expected<Bytes, std::string> encode_signed_part(const HeaderFields& header, ByteView encrypted_payload,
                                                     std::size_t signature_length) {
  if (header.cid.size() > kCidSize) return std::unexpected("CID longer than 64 bytes");
  auto checksum = payload_checksum(header.checksum_algorithm, encrypted_payload);
  if (!checksum) return std::unexpected(checksum.error());
  const std::size_t h0 = header_length(header);
  // Both lengths are stored in 32 bits, so a larger value would lose its high bits in the header.
  if (encrypted_payload.size() > 0xFFFFFFFFu || signature_length > 0xFFFFFFFFu) {
    return std::unexpected("container part longer than 4 GiB");
  }

  Bytes out;
  out.reserve(h0 + encrypted_payload.size());
  put_be32(out, kContainerStartCode);
  put_le32(out, header.word4);
  put_le32(out, static_cast<std::uint32_t>(h0));
  put_le32(out, static_cast<std::uint32_t>(encrypted_payload.size()));
  put_le32(out, static_cast<std::uint32_t>(signature_length));
  out.push_back(header.byte20);
  put_le16(out, header.word21);
  out.push_back(header.byte23);
  out.push_back(header.checksum_algorithm);
  out.insert(out.end(), checksum->begin(), checksum->end());
  put_le32(out, header.word_after_checksum);
  out.insert(out.end(), header.cid.begin(), header.cid.end());
  // The size check at the top keeps this subtraction from wrapping; a 5-byte CID gets 59 zero
  // bytes.
  out.resize(out.size() + (kCidSize - header.cid.size()), 0);
  out.resize(h0, 0);  // the gap
  out.insert(out.end(), encrypted_payload.begin(), encrypted_payload.end());
  return out;
}

std::expected<Bytes, std::string> encode_payload(std::span<const Bytes> fields, const PayloadWords& words) {
  Bytes list;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Bytes& value = fields[i];
    if (value.size() > 0xFFFF) {
      return std::unexpected("payload field " + std::to_string(i) + " longer than 65535 bytes");
    }
    // Each field is preceded by its length, high byte first: 300 bytes are announced as 0x01 0x2C.
    // An empty field still takes its two length bytes.
    list.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    list.push_back(static_cast<std::uint8_t>(value.size() & 0xFF));
    list.insert(list.end(), value.begin(), value.end());
  }
  Bytes out;
  out.reserve(20 + list.size() + 16);
  put_be32(out, kPayloadStartCode);
  put_be32(out, words.word4);
  put_be32(out, words.word8);
  put_be32(out, words.word12);
  // Counts the list without the padding added below, so a reader can tell where the fields end.
  put_be32(out, static_cast<std::uint32_t>(list.size()));
  out.insert(out.end(), list.begin(), list.end());
  wipe(list);
  // Rounds up to whole AES blocks, because aes_cbc_encrypt adds no padding: a 30-byte list makes
  // 50 bytes, which become 64, while 48 stays 48.
  out.resize((out.size() + 15) / 16 * 16, 0);
  return out;
}

}  // namespace vx::key_server
