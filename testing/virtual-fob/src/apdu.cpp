/*
 * Turns raw command bytes into a CommandApdu and a ResponseApdu back into bytes. The parser tells
 * short from extended lengths by the body size and its first byte, and returns nullopt when the
 * lengths do not account for every byte.
 */
#include "vfob/apdu.hpp"

namespace vfob {

std::optional<CommandApdu> parse_command(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  CommandApdu apdu;
  apdu.cla = bytes[0];
  apdu.ins = bytes[1];
  apdu.p1 = bytes[2];
  apdu.p2 = bytes[3];
  const auto body = bytes.subspan(4);
  if (body.empty()) return apdu;  // no data, no Le

  if (body.size() == 1) {  // Le only, short
    // A zero Le byte asks for the maximum, so ne holds the real count and is never 0.
    apdu.ne = body[0] == 0 ? 256 : body[0];
    return apdu;
  }

  if (body[0] != 0) {  // short Lc
    const std::size_t lc = body[0];
    // The size must fit exactly, with or without one Le byte: Lc 2 allows a body of 3 or 4 bytes.
    if (body.size() != 1 + lc && body.size() != 2 + lc) return std::nullopt;
    apdu.data.assign(body.begin() + 1, body.begin() + 1 + static_cast<std::ptrdiff_t>(lc));
    if (body.size() == 2 + lc) apdu.ne = body.back() == 0 ? 256 : body.back();
    return apdu;
  }

  // Extended: 00 followed by a two-byte Le, or a two-byte Lc and data and an optional Le.
  apdu.extended = true;
  const auto two = [&](std::size_t at) {
    return static_cast<std::size_t>(body[at]) << 8 | body[at + 1];
  };
  if (body.size() == 3) {
    const std::size_t le = two(1);
    apdu.ne = le == 0 ? 65536 : le;
    return apdu;
  }
  // Only a two-byte body gets this far, too short for two(1) to read.
  if (body.size() < 3) return std::nullopt;
  const std::size_t lc = two(1);
  if (lc == 0) return std::nullopt;
  if (body.size() != 3 + lc && body.size() != 5 + lc) return std::nullopt;
  apdu.data.assign(body.begin() + 3, body.begin() + 3 + static_cast<std::ptrdiff_t>(lc));
  if (body.size() == 5 + lc) {
    const std::size_t le = two(3 + lc);
    apdu.ne = le == 0 ? 65536 : le;
  }
  return apdu;
}

std::vector<std::uint8_t> ResponseApdu::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 2);
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(static_cast<std::uint8_t>(sw >> 8));
  out.push_back(static_cast<std::uint8_t>(sw & 0xFF));
  return out;
}

}  // namespace vfob
