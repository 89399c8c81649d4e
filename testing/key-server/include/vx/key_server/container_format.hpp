// The crypto container's binary layout, as pure encoding: the plain header, the payload's
// field list (before encryption) and the checksum. Signing is signing_key.hpp; putting a
// fob's data into it is fob_container.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vx/key_server/bytes.hpp"

namespace vx::key_server {

inline constexpr std::uint32_t kContainerStartCode = 0x53454301;  // "SEC" 01
inline constexpr std::uint32_t kPayloadStartCode = 0x50415901;    // "PAY" 01
inline constexpr std::size_t kCidSize = 64;

// The header words the station reads but does not use, and the layout choices.
struct HeaderFields {
  std::uint32_t word4 = 1;                // format version
  std::uint8_t byte20 = 1;
  std::uint16_t word21 = 0;               // container type
  std::uint8_t byte23 = 0;
  std::uint8_t checksum_algorithm = 0;    // 0 SHA-256, 1 SHA-512, 2 SHA-384, 3 SHA3-512
  std::uint32_t word_after_checksum = 0;  // container sequence number
  Bytes cid;                              // at most 64 bytes, zero-filled to 64
  std::size_t header_gap = 0;             // unused bytes between the CID and the payload
};

// Checksum size for an algorithm 0..3, 0 for any other value.
[[nodiscard]] std::size_t checksum_size(std::uint8_t algorithm);
// The checksum over the encrypted payload.
[[nodiscard]] std::expected<Bytes, std::string> payload_checksum(std::uint8_t algorithm, ByteView payload);

// Offset of the payload: 93 + checksum size + gap.
[[nodiscard]] std::size_t header_length(const HeaderFields& header);

// Header and encrypted payload, the part the signature covers; the signature length is
// written into the header so the signature can simply be appended.
[[nodiscard]] std::expected<Bytes, std::string> encode_signed_part(const HeaderFields& header,
                                                                   ByteView encrypted_payload,
                                                                   std::size_t signature_length);

// Words at 4, 8 and 12 of the plain payload.
struct PayloadWords {
  std::uint32_t word4 = 1;   // payload format version
  std::uint32_t word8 = 0;   // number of fields
  std::uint32_t word12 = 0;
};

// The plain payload: start code, the three words, F, the fields (2-byte big-endian length
// each), then a zero trailer up to the next multiple of 16. Fails for a field over 65535 bytes.
[[nodiscard]] std::expected<Bytes, std::string> encode_payload(std::span<const Bytes> fields,
                                                               const PayloadWords& words);

}  // namespace vx::key_server
