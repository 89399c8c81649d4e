// vx-station-cli's commands and options, each with what it does and where it applies: the
// one source of the parser's checks, the usage text, each command's --help, the manual page
// and the shell completion, so none of them can say something the others do not.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vx/cli/cli_options.hpp"

namespace vx::cli {

// A set of commands, one bit each.
class CommandSet {
 public:
  constexpr CommandSet() = default;
  constexpr CommandSet(std::initializer_list<Command> commands) {
    for (const Command command : commands) bits_ |= bit(command);
  }
  [[nodiscard]] static constexpr CommandSet all() {
    CommandSet set;
    set.bits_ = 0xFFFF;
    return set;
  }
  [[nodiscard]] constexpr bool contains(Command command) const { return (bits_ & bit(command)) != 0; }
  [[nodiscard]] constexpr bool is_all() const { return bits_ == 0xFFFF; }

 private:
  static constexpr std::uint16_t bit(Command command) {
    return static_cast<std::uint16_t>(1U << static_cast<unsigned>(command));
  }
  std::uint16_t bits_ = 0;
};

// One way to call a command: its arguments after the command's name, and what it does.
struct CommandForm {
  std::string_view arguments;  // "--certs DIR (--container DIR | --containers PARENT) [--attempts N]"
  std::string_view text;
};

struct CommandSpec {
  Command command;
  std::string_view summary;          // one line, for the command list
  std::span<const CommandForm> forms;
  std::string_view example;          // a whole command line
};

struct OptionSpec {
  std::string_view name;   // "--certs"
  std::string_view value;  // its value's placeholder ("DIR"); empty: a flag
  std::string_view text;   // what it does, in one paragraph
  CommandSet commands;     // where it applies; all(): a global option
  bool repeatable = false;
  // The values it takes, when they are a fixed few (the completion offers them).
  std::span<const std::string_view> choices = {};
};

[[nodiscard]] std::span<const CommandSpec> command_specs();
[[nodiscard]] std::span<const OptionSpec> option_specs();
[[nodiscard]] const CommandSpec& command_spec(Command command);
[[nodiscard]] const OptionSpec* find_option_spec(std::string_view name);
[[nodiscard]] std::optional<Command> find_command(std::string_view name);

// The command the arguments name (the first word that is one), for the usage error's hint.
[[nodiscard]] std::optional<Command> command_named(std::span<const std::string> args);

// "vx-station-cli {version}": the project's version and, from a git tree, its commit.
[[nodiscard]] std::string_view program_version();

// The texts made from the tables.
[[nodiscard]] std::string usage_text();                // the program's --help
[[nodiscard]] std::string command_help(Command command);  // COMMAND --help
[[nodiscard]] std::string manual_page();               // vx-station-cli.1, in roff
[[nodiscard]] std::string bash_completion();           // the bash completion script

}  // namespace vx::cli
