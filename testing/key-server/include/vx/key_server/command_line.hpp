// vx-key-server's command line, turned into server options.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vx/key_server/options.hpp"

namespace vx::key_server {

struct CommandLine {
  ServerOptions options;
  std::optional<std::filesystem::path> port_file;  // the port is written there once listening
  bool quiet = false;                              // no request lines
  bool help = false;
};

// Environment lookup, so tests need not touch the process environment.
using GetEnv = std::function<std::optional<std::string>(const std::string&)>;

// args excludes the program name. Errors name the flag at fault.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args,
                                                                         const GetEnv& getenv);
[[nodiscard]] std::string usage_text();

}  // namespace vx::key_server
