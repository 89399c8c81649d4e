// Command and response APDUs (ISO/IEC 7816-4): the records, the byte encoding of a command,
// and the splitting of a response into data and a classified status word.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vx/base/bytes.hpp"
#include "vx/transport/status_word.hpp"

namespace vx::transport {

struct CommandApdu {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  Bytes data;
  // Absent: no Le field. 0 asks for up to 256 bytes and encodes as the single byte 00.
  std::optional<std::uint16_t> le;
};

struct ResponseApdu {
  Bytes data;
  StatusWord status;
};

struct ApduError {
  enum class Kind : std::uint8_t { DataTooLarge, InvalidResponse };
  Kind kind = Kind::InvalidResponse;
  std::size_t data_length = 0;  // DataTooLarge
  std::string reason;           // InvalidResponse

  // "data field too large ({n} bytes)" or "invalid response: {reason}"
  [[nodiscard]] std::string text() const;
};

inline constexpr std::size_t kMaxCommandData = 65535;
inline constexpr const char* kShortResponseReason = "response shorter than 2 bytes";

[[nodiscard]] std::expected<Bytes, ApduError> encode(const CommandApdu& command);
[[nodiscard]] std::expected<ResponseApdu, ApduError> parse_response(ByteView received);

}  // namespace vx::transport
