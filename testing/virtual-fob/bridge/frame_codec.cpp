/*
 * Cuts a received byte stream into length-prefixed payloads and builds such frames for sending.
 * feed appends bytes and next is called until it returns nothing; the caller then checks error(),
 * which, once set, makes both do nothing.
 */
#include "frame_codec.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vxbridge {

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (!error_.empty()) return;
  if (read_pos_ > 0 && read_pos_ == buffer_.size()) {
    buffer_.clear();
    read_pos_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> FrameDecoder::next() {
  if (!error_.empty() || buffered() < 2) return std::nullopt;
  // High byte first: 01 02 announces 258 bytes.
  const std::size_t length =
      static_cast<std::size_t>(buffer_[read_pos_]) << 8 | buffer_[read_pos_ + 1];
  if (length == 0) {
    error_ = "zero-length message";
    return std::nullopt;
  }
  // Checked before the payload is awaited, so a bad length fails at once instead of buffering
  // first.
  if (length > max_payload_) {
    error_ = fmt::format("message length {} above the limit of {}", length, max_payload_);
    return std::nullopt;
  }
  // The prefix stays unread, so the next call decodes it again with more bytes behind it.
  if (buffered() < 2 + length) return std::nullopt;
  const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(read_pos_ + 2);
  std::vector<std::uint8_t> payload(first, first + static_cast<std::ptrdiff_t>(length));
  read_pos_ += 2 + length;
  if (read_pos_ == buffer_.size()) {
    buffer_.clear();
    read_pos_ = 0;
  }
  return payload;
}

std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> payload) {
  // A larger size would lose its upper bits in the two prefix bytes.
  if (payload.size() > 0xFFFF) throw std::length_error("vpcd message above 65535 bytes");
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + 2);
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace vxbridge
