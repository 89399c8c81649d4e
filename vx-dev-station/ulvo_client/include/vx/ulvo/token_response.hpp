// The identity server's token answer, read from its JSON body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::ulvo {

inline constexpr std::uint64_t kDefaultTokenLifetimeSeconds = 300;

// Every member is optional (null counts as absent); other members are ignored.
struct TokenResponse {
  std::optional<SecretBytes> access_token;
  std::optional<SecretBytes> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> error;
};

// Errors: the JSON reader's text, "expected a JSON object", "`{member}` must be a string",
// "`expires_in` must be a non-negative integer". The tokens are wiped inside the parsed
// document before it is released.
[[nodiscard]] std::expected<TokenResponse, std::string> parse_token_response(ByteView body);

}  // namespace vx::ulvo
