// The secure channel session keys the key server computed for one fob, taken from the
// container payload.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "vx/scp03/channel.hpp"
#include "vx/ulvo/payload.hpp"

namespace vx::ulvo {

inline constexpr std::size_t kSessionKeyLength = scp03::kKeyLength;

// What the secure channel takes from a key server.
using SessionKeys = scp03::SessionKeys;

// The first S-ENC, S-MAC and S-RMAC fields, checked in that order; a missing one or one
// that is not 16 bytes: "ULVO container missing {label}". Later fields of a kind are ignored.
[[nodiscard]] std::expected<SessionKeys, std::string> session_keys_from_payload(std::span<const PayloadField> fields);

}  // namespace vx::ulvo
