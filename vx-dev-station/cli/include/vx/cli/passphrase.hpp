// The key passphrase of the ulvo command and the PIN of a token that holds the card-manager
// keys: from the environment, else typed on the terminal without echo. Never from the
// arguments, never printed. Key components are typed the same way.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vx/base/secret_bytes.hpp"

namespace vx::cli {

inline constexpr const char* kPassphraseVariable = "VX_ULVO_PASSPHRASE";

using PassphraseSource = std::function<std::expected<SecretBytes, std::string>()>;

// VX_ULVO_PASSPHRASE when it is set (also when empty), else a prompt on the controlling
// terminal with echo off. Error: "no key passphrase: set VX_ULVO_PASSPHRASE or run on a
// terminal", or the terminal's failure.
[[nodiscard]] std::expected<SecretBytes, std::string> passphrase_from_environment_or_terminal();

// VX_TOKEN_PIN when it is set (then wiped from the environment), else a prompt "PIN of token
// {token}: " on the controlling terminal with echo off. Error: "no token PIN: set
// VX_TOKEN_PIN or run on a terminal", or the terminal's failure.
[[nodiscard]] std::expected<SecretBytes, std::string> token_pin_from_environment_or_terminal(std::string_view token);

// One line typed on the controlling terminal after `prompt`, with echo off. Errors: "no {name}:
// not run on a terminal", the terminal's failure, or a line longer than 1023 characters.
using SecretLineSource = std::function<std::expected<SecretBytes, std::string>(std::string_view prompt,
                                                                               std::string_view name)>;
[[nodiscard]] std::expected<SecretBytes, std::string> secret_line_from_terminal(std::string_view prompt,
                                                                               std::string_view name);

}  // namespace vx::cli
