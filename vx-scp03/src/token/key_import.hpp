// Writing a key ceremony's keys into a token as objects it never lets out again.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "pkcs11.hpp"

namespace vx::scp03::token {

// In the session's token (read-write, logged in): first that no secret key has any of the
// labels (KeyExists), then each key as a private token object, sensitive, not extractable,
// allowed its use and nothing else. A refused write destroys what this call wrote. Returns
// the keys' check values computed in the token, in order. The caller checked the lengths.
[[nodiscard]] std::expected<std::vector<std::string>, TokenError> write_keys(const Module& module,
                                                                           CK_SESSION_HANDLE session,
                                                                           std::span<const TokenKeyImport> keys);

}  // namespace vx::scp03::token
