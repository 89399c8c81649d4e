// Key check values: what custodians and the records name a key by, never the key itself.
// A KCV is the first 3 bytes of the AES-ECB encryption of one block of 0x01 bytes under the
// key, as 6 upper-case hex digits ("504A77" for 404142…4F).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"
#include "vx/scp03/aes.hpp"

namespace vx::scp03 {

inline constexpr std::size_t kCheckValueLength = 3;
// What is recorded for a key whose check value the back end cannot compute.
inline constexpr std::string_view kCheckValueUnknown = "unknown";

// The block a KCV encrypts: 16 bytes of 0x01.
[[nodiscard]] Block check_value_block();

// The KCV of a 16-byte AES key; "AES key must be 16 bytes" for any other length.
[[nodiscard]] std::expected<std::string, std::string> key_check_value(ByteView key);

// The KCV text of the block the key encrypted check_value_block() to.
[[nodiscard]] std::string check_value_text(ByteView encrypted_block);

// The check values of a set's three keys: each 6 hex digits or kCheckValueUnknown.
struct KeyCheckValues {
  std::string enc{kCheckValueUnknown};
  std::string mac{kCheckValueUnknown};
  std::string dek{kCheckValueUnknown};
  bool operator==(const KeyCheckValues&) const = default;
};

}  // namespace vx::scp03
