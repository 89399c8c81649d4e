// The crypto container's outer record: a plain header, the encrypted payload and an RSA
// signature over header and payload. Parsing checks lengths only; the payload is opened
// with the container key and its signature checked elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "vx/base/bytes.hpp"

namespace vx::ulvo {

inline constexpr std::uint32_t kContainerStartCode = 0x53454301;  // "SEC" 01
inline constexpr std::size_t kCidLength = 64;

struct ContainerHeader {
  std::uint32_t start_code = 0;
  std::uint32_t word_at_4 = 0;
  std::uint32_t header_length = 0;  // H0, where the payload starts
  std::uint32_t payload_length = 0;
  std::uint32_t signature_length = 0;
  std::uint8_t byte_at_20 = 0;
  std::uint16_t word_at_21 = 0;
  std::uint8_t byte_at_23 = 0;
  std::uint8_t checksum_algorithm = 0;  // 0..3
  Bytes checksum;                       // 32, 64, 48 or 64 bytes by algorithm; not verified
  std::uint32_t word_after_checksum = 0;
  std::array<std::uint8_t, kCidLength> cid{};
};

struct ParsedContainer {
  ContainerHeader header;
  Bytes payload;    // still encrypted
  Bytes signature;
  Bytes raw;        // the whole container as received
};

// The checksum length of an algorithm, or 0 for an unknown one.
[[nodiscard]] std::size_t checksum_length(std::uint8_t algorithm);

// Errors, in the order checked: "container too short: {n} bytes",
// "invalid start code: 0x{code:08X} (expected 0x53454301 SEC)", "data too short for header: {n} < {H0}",
// "data too short for u32|u16|byte at offset {offset}", "unknown checksum algorithm: 0x{alg:02X}",
// "data too short for payload checksum: {n} < {end}", "data too short for CID: {n} < {end}",
// "data too short for payload: {n} < {end}", "data too short for signature: {n} < {end}".
[[nodiscard]] std::expected<ParsedContainer, std::string> parse_container(ByteView data);

}  // namespace vx::ulvo
