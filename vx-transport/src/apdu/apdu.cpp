/*
 * Turns a command record into the bytes sent to a card, and splits received bytes into data and a
 * classified status word. Input that cannot be encoded or split comes back as an ApduError value,
 * and no state is kept between calls.
 */
#include "vx/transport/apdu.hpp"

#include <fmt/format.h>

namespace vx::transport {
namespace {

void append_u16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

std::string ApduError::text() const {
  switch (kind) {
    case Kind::DataTooLarge: return fmt::format("data field too large ({} bytes)", data_length);
    case Kind::InvalidResponse: return fmt::format("invalid response: {}", reason);
  }
  return "invalid response";
}

std::expected<Bytes, ApduError> encode(const CommandApdu& command) {
  const std::size_t lc = command.data.size();
  // append_u16 keeps only the low 16 bits, so a longer length would be silently truncated without
  // this check.
  if (lc > kMaxCommandData) {
    return std::unexpected(ApduError{ApduError::Kind::DataTooLarge, lc, {}});
  }
  Bytes out{command.cla, command.ins, command.p1, command.p2};
  out.reserve(4 + 3 + lc + 3);
  // Lc and Le share one form, so either being over 255 widens both: 10 data bytes with Le 256 give
  // 00 00 0A, the data, then 01 00.
  const bool short_form = lc <= 255 && (!command.le || *command.le <= 255);
  if (short_form) {
    if (lc != 0) {
      out.push_back(static_cast<std::uint8_t>(lc));
      out.insert(out.end(), command.data.begin(), command.data.end());
    }
    if (command.le) out.push_back(static_cast<std::uint8_t>(*command.le));
    return out;
  }
  // Extended form: a 00 marker, then two-byte Lc and/or Le. Le 65536 is not representable
  // with a 16-bit field; 0000 would mean it, so 0 keeps its "maximum" meaning here too.
  out.push_back(0x00);
  if (lc != 0) {
    append_u16(out, lc);
    out.insert(out.end(), command.data.begin(), command.data.end());
  }
  if (command.le) append_u16(out, *command.le);
  return out;
}

std::expected<ResponseApdu, ApduError> parse_response(ByteView received) {
  // Keeps the subtractions of 2 below within the buffer; exactly two bytes give empty data.
  if (received.size() < 2) {
    return std::unexpected(ApduError{ApduError::Kind::InvalidResponse, 0, kShortResponseReason});
  }
  const std::size_t n = received.size();
  return ResponseApdu{Bytes(received.begin(), received.end() - 2),
                      StatusWord::classify(received[n - 2], received[n - 1])};
}

}  // namespace vx::transport
