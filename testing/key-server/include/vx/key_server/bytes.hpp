// Byte strings for the key server: plain bytes, key material that wipes itself, hex text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::key_server {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Key material: move-only, overwritten with zeros when destroyed or moved from.
class Secret {
 public:
  Secret() = default;
  explicit Secret(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit Secret(std::size_t size) : bytes_(size) {}
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;

  [[nodiscard]] Secret clone() const { return Secret(view()); }
  [[nodiscard]] ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  [[nodiscard]] std::span<std::uint8_t> span() { return {bytes_.data(), bytes_.size()}; }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// Overwrites a buffer with zeros in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> bytes);

// Lower-case hex without separators.
[[nodiscard]] std::string to_hex(ByteView bytes);
// Either case, no separators; nullopt for an odd length or a non-hex character.
[[nodiscard]] std::optional<Bytes> from_hex(std::string_view text);
// Only lower-case digits accepted (the wire form of challenges and UIDs).
[[nodiscard]] bool is_lower_hex(std::string_view text);

[[nodiscard]] std::string to_base64(ByteView bytes);
// Unpadded URL-safe Base64, for opaque tokens.
[[nodiscard]] std::string to_base64url(ByteView bytes);

[[nodiscard]] inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vx::key_server
