// The vpcd wire format: every message is a 2-byte big-endian length and that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vxbridge {

// Longest payload the 2-byte length can announce. pcscd passes extended-length APDUs
// through vpcd (a 5007-byte command arrives as one message), so by default every length
// is legitimate; a lower cap (--max-message) makes a peer that is not vpcd fail fast.
inline constexpr std::size_t kMaxVpcdPayload = 0xFFFF;

// Splits a byte stream into payloads. Bytes may arrive in any split; a frame is delivered
// once complete. A zero length or a length above the cap is an error, after which the
// stream cannot be resynchronised (the caller drops the connection).
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_payload = kMaxVpcdPayload) : max_payload_(max_payload) {}

  void feed(std::span<const std::uint8_t> bytes);

  // The next complete payload, or nothing when more bytes are needed or error() is set.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> next();

  // Why the stream is unusable, or empty.
  [[nodiscard]] const std::string& error() const { return error_; }

  // Bytes received but not yet delivered.
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - read_pos_; }

 private:
  std::size_t max_payload_;
  std::vector<std::uint8_t> buffer_;
  std::size_t read_pos_ = 0;
  std::string error_;
};

// Length prefix + payload. Throws std::length_error above 65535 bytes.
[[nodiscard]] std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> payload);

}  // namespace vxbridge
