// The command line of vx-station-cli: the parsed options, their parser and the usage text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vx/station/production.hpp"

namespace vx::cli {

enum class Command : std::uint8_t { Readers, Identify, Provision, Validate, Reinstall, Production, Ulvo };

// "readers", "identify", "provision", "validate", "reinstall", "production", "ulvo".
[[nodiscard]] std::string_view command_name(Command command);

struct CliOptions {
  Command command = Command::Identify;
  bool help = false;  // --help / -h: print the usage and do nothing else
  std::optional<std::string> reader;
  bool json = false;
  bool verbose = false;
  bool loop = false;
  std::optional<int> count;  // only with --loop
  std::optional<std::string> container;
  std::optional<std::string> containers;  // parent folder of container folders
  std::optional<std::string> certs;
  int attempts = station::kDefaultMaxAttempts;
  std::optional<std::string> config;  // ulvo: the key server configuration (ulvo-config.toml)
  bool report_usage = false;          // ulvo: report each provisioned fob's container as used
};

// The arguments after the program name. Options may stand before or after the command and
// take their value as the next argument or after '='. The error says what is wrong.
[[nodiscard]] std::expected<CliOptions, std::string> parse_cli(std::span<const std::string> args);

[[nodiscard]] std::string usage_text();

}  // namespace vx::cli
