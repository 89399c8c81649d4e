// The identities a fob is known by: the chip UID its reader reports (the ISO 14443 UID) and
// the 10-byte card UID its card manager answers. Each is its bytes with one spelling,
// lower-case hex without separators as hex::encode writes it, and each is its own type, so
// one is never passed for the other. Empty is "not known".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vx/base/bytes.hpp"
#include "vx/base/hex.hpp"

namespace vx {

template <class Tag>
class Uid {
 public:
  Uid() = default;
  explicit Uid(ByteView bytes) : bytes_(bytes.begin(), bytes.end()), hex_(hex::encode(bytes)) {}

  // Hex digits in either case, no separators; empty text is the empty UID.
  [[nodiscard]] static std::expected<Uid, std::string> parse(std::string_view text) {
    auto bytes = hex::decode_strict(text);
    if (!bytes) return std::unexpected(bytes.error());
    return Uid(*bytes);
  }

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  [[nodiscard]] const std::string& hex() const { return hex_; }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }

  friend bool operator==(const Uid& a, const Uid& b) { return a.bytes_ == b.bytes_; }

 private:
  Bytes bytes_;
  std::string hex_;
};

using ChipUid = Uid<struct ChipUidTag>;
using CardUid = Uid<struct CardUidTag>;

}  // namespace vx

// Formats as its hex spelling: a log line names a fob as it always has.
template <class Tag>
struct fmt::formatter<vx::Uid<Tag>> : fmt::formatter<std::string_view> {
  auto format(const vx::Uid<Tag>& uid, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(uid.hex(), context);
  }
};
