/*
 * Splits a container into header fields, payload and signature, copying each part so the result
 * does not depend on the input buffer. The fixed fields come first, then a checksum whose length
 * follows from its algorithm byte, a word and the CID; the payload starts at header_length and the
 * signature follows it. Only the start code, the algorithm byte and the lengths are checked:
 * checksum and signature are copied out, not verified.
 */
#include "vx/ulvo/container.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "byte_reader.hpp"

namespace vx::ulvo {
namespace {

using detail::byte_at;
using detail::le16;
using detail::le32;

std::unexpected<std::string> too_short(std::string_view what, std::uint64_t offset) {
  return std::unexpected(fmt::format("data too short for {} at offset {}", what, offset));
}

std::unexpected<std::string> shorter_than(std::string_view what, std::size_t n, std::uint64_t end) {
  return std::unexpected(fmt::format("data too short for {}: {} < {}", what, n, end));
}

}  // namespace

// Zero stands for an unknown algorithm, which parse_container turns into an error.
std::size_t checksum_length(std::uint8_t algorithm) {
  switch (algorithm) {
    case 0: return 32;
    case 1: return 64;
    case 2: return 48;
    case 3: return 64;
    default: return 0;
  }
}

std::expected<ParsedContainer, std::string> parse_container(ByteView data) {
  const std::size_t n = data.size();
  // Sixteen bytes hold the first four integers, which is why the reads down to payload_length are
  // dereferenced without a test.
  if (n < 16) return std::unexpected(fmt::format("container too short: {} bytes", n));
  ContainerHeader h;
  // The start code is read big-endian, the integers after it little-endian.
  h.start_code = *detail::be32(data, 0);
  if (h.start_code != kContainerStartCode) {
    return std::unexpected(
        fmt::format("invalid start code: 0x{:08X} (expected 0x{:08X} SEC)", h.start_code, kContainerStartCode));
  }
  h.word_at_4 = *le32(data, 4);
  h.header_length = *le32(data, 8);
  h.payload_length = *le32(data, 12);
  if (n < h.header_length) return shorter_than("header", n, h.header_length);

  const auto signature_length = le32(data, 16);
  if (!signature_length) return too_short("u32", 16);
  h.signature_length = *signature_length;
  const auto b20 = byte_at(data, 20);
  if (!b20) return too_short("byte", 20);
  h.byte_at_20 = *b20;
  const auto w21 = le16(data, 21);
  if (!w21) return too_short("u16", 21);
  h.word_at_21 = *w21;
  const auto b23 = byte_at(data, 23);
  if (!b23) return too_short("byte", 23);
  h.byte_at_23 = *b23;
  const auto algorithm = byte_at(data, 24);
  if (!algorithm) return too_short("byte", 24);
  h.checksum_algorithm = *algorithm;
  const std::size_t c = checksum_length(h.checksum_algorithm);
  if (c == 0) return std::unexpected(fmt::format("unknown checksum algorithm: 0x{:02X}", h.checksum_algorithm));
  // With algorithm 2, c is 48: the checksum fills offsets 25 to 72, the word starts at 73 and the
  // CID at 77.
  if (n < 25 + c) return shorter_than("payload checksum", n, 25 + c);
  h.checksum.assign(data.begin() + 25, data.begin() + static_cast<std::ptrdiff_t>(25 + c));
  const auto word = le32(data, 25 + c);
  if (!word) return too_short("u32", 25 + c);
  h.word_after_checksum = *word;
  if (n < 29 + c + kCidLength) return shorter_than("CID", n, 29 + c + kCidLength);
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(29 + c), kCidLength, h.cid.begin());

  // 64-bit sums: three 32-bit lengths cannot wrap.
  const std::uint64_t payload_end = std::uint64_t{h.header_length} + h.payload_length;
  if (n < payload_end) return shorter_than("payload", n, payload_end);
  const std::uint64_t signature_end = payload_end + h.signature_length;
  // For lengths 200, 1000 and 64 the payload ends at 1200 and the signature at 1264. A longer
  // input is accepted.
  if (n < signature_end) return shorter_than("signature", n, signature_end);

  ParsedContainer out;
  out.payload.assign(data.begin() + h.header_length, data.begin() + static_cast<std::ptrdiff_t>(payload_end));
  out.signature.assign(data.begin() + static_cast<std::ptrdiff_t>(payload_end),
                       data.begin() + static_cast<std::ptrdiff_t>(signature_end));
  // The whole input, including bytes past the signature that no other field holds.
  out.raw.assign(data.begin(), data.end());
  // Moved last, because the payload's start is still read from h above.
  out.header = std::move(h);
  return out;
}

}  // namespace vx::ulvo
