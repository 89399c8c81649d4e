// The usage text, each command's help, the manual page and the bash completion, all made
// from the command table.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "vx/cli/command_table.hpp"

#ifndef VX_VERSION
// Used when the build defines no version. A build that does has to define a string literal, quotes
// included, because program_version() returns it as a string_view.
#define VX_VERSION "unknown"
#endif

namespace vx::cli {
namespace {

constexpr std::string_view kProgram = "vx-station-cli";
// With text from column 26 and a width of 100, an entry has 74 characters for each line of its
// text.
constexpr std::size_t kTextColumn = 26;
constexpr std::size_t kWidth = 100;

// Broken into lines by hand, because it is appended without going through wrapped(). manual_page()
// spells the same statuses out again in roff, so a new status belongs in both.
constexpr std::string_view kExitStatuses =
    "Exit status: 0 every operation succeeded, 1 an operation failed (the fob failed), 2 wrong usage,\n"
    "3 no card or no reader within --wait, 130 interrupted (Ctrl-C).\n";
constexpr std::string_view kFooter =
    "Progress goes to stderr, results to stdout. Keys come from the key profiles file, never from\n"
    "arguments. Settings come from /etc/vx-station/station.toml, then $XDG_CONFIG_HOME/vx-station/\n"
    "station.toml, then the options.\n";

// `text` wrapped to the width, each line after the first indented by `indent`.
std::string wrapped(std::string_view text, std::size_t indent, std::size_t first_column) {
  // Takes the text word by word and tracks the column in bytes. A column equal to the indent means
  // that the line is still empty, which is why callers pass the same number for both: a larger
  // first_column would put a space or a line break before the first word.
  std::string out;
  std::size_t column = first_column;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // The 1 counts the space before the word, and a line may fill the width exactly: at column 95
    // a word of 4 ends at 100 and stays, one of 5 moves down. The first test keeps a word longer
    // than a whole line from causing an empty line; it is written unbroken and runs over.
    if (column > indent && column + 1 + word.size() > kWidth) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    // Steps over the space just found. At the last word this goes past the end of the text, which
    // ends the loop.
    start = end + 1;
  }
  return out;
}

// "  NAME...    text" with the text from kTextColumn (or on the next line when NAME is long).
std::string entry(std::string_view name, std::string_view text) {
  std::string out = fmt::format("  {}", name);
  // Asks for at least one space between name and text. "--containers PARENT" makes 21 characters
  // with its two leading spaces and gets 5 more; from 26 characters on, the text starts on the
  // next line. Both branches end at kTextColumn, which wrapped() then takes as its start.
  if (out.size() + 1 > kTextColumn) {
    out += '\n';
    out.append(kTextColumn, ' ');
  } else {
    out.append(kTextColumn - out.size(), ' ');
  }
  return out + wrapped(text, kTextColumn, kTextColumn) + '\n';
}

std::string option_label(const OptionSpec& option) {
  std::string label(option.name);
  if (!option.value.empty()) label += fmt::format(" {}", option.value);
  // The table knows the long name alone, so the short form is added here, for the help and the
  // manual page alike.
  if (option.name == "--help") label = "-h, --help";
  return label;
}

// roff text: backslashes and leading dots and quotes escaped, hyphens as minus signs.
std::string roff(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // "\e" prints a backslash; a bare one would start a roff escape and swallow what follows.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line that begins with a dot or a quote is read as a request and not printed. The zero-width
  // "\&" in front prevents that. It is inserted after the loop so that its own backslash is not
  // escaped, and only the start is checked, so the text has to be a single line.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// Splits the option table in two: the options shared by every command, or those particular to this
// one, so that printing both lists repeats nothing. With globals true the command plays no part,
// and callers pass Command::Readers merely to fill the argument. The pointers lead into the static
// table.
std::vector<const OptionSpec*> options_of(Command command, bool globals) {
  std::vector<const OptionSpec*> out;
  for (const OptionSpec& option : option_specs()) {
    if (option.commands.is_all() != globals) continue;
    if (globals || option.commands.contains(command)) out.push_back(&option);
  }
  return out;
}

}  // namespace

std::string_view program_version() { return VX_VERSION; }

std::string usage_text() {
  std::string out = fmt::format("usage: {} [options] COMMAND [options]\n\ncommands:\n", kProgram);
  for (const CommandSpec& spec : command_specs()) out += entry(command_name(spec.command), spec.summary);
  out += "\noptions of every command:\n";
  for (const OptionSpec* option : options_of(Command::Readers, true)) out += entry(option_label(*option), option->text);
  out += fmt::format("\n'{} COMMAND --help' shows a command's options and an example.\n\n", kProgram);
  out += kFooter;
  out += kExitStatuses;
  return out;
}

std::string command_help(Command command) {
  const CommandSpec& spec = command_spec(command);
  const std::string name(command_name(command));
  std::string out;
  for (const CommandForm& form : spec.forms) {
    // The first form gets "usage:" and later ones six spaces, the same width, so that the forms
    // line up: ulvo prints its --resend-usage form right below the --report-usage one. An empty
    // output tells the first form from the rest.
    out += fmt::format("{} {}{}{}\n", out.empty() ? "usage:" : "      ", kProgram, " " + name,
                       form.arguments.empty() ? "" : " " + std::string(form.arguments));
  }
  out += '\n';
  for (const CommandForm& form : spec.forms) {
    // Starts at the margin, so these paragraphs use the full width of 100.
    out += wrapped(form.text, 0, 0) + "\n";
  }
  const auto own = options_of(command, false);
  // Keeps the heading from standing over an empty list.
  if (!own.empty()) {
    out += "\noptions:\n";
    for (const OptionSpec* option : own) out += entry(option_label(*option), option->text);
  }
  out += "\noptions of every command:\n";
  for (const OptionSpec* option : options_of(command, true)) out += entry(option_label(*option), option->text);
  out += fmt::format("\nexample:\n  {}\n\n", spec.example);
  out += kExitStatuses;
  return out;
}

// Strings from the tables go through roff(), while the literals here are already written in roff
// with "\\-" for a hyphen. Passing a literal through roff() as well would print its backslashes.
std::string manual_page() {
  std::string out;
  out += fmt::format(".TH VX-STATION-CLI 1 \"\" \"vx-station {}\" \"User Commands\"\n", roff(program_version()));
  out += ".SH NAME\nvx\\-station\\-cli \\- the key fob provisioning station from the command line\n";
  out += ".SH SYNOPSIS\n.B vx\\-station\\-cli\n[\\fIoptions\\fR] \\fICOMMAND\\fR [\\fIoptions\\fR]\n";
  out += ".SH DESCRIPTION\nRuns the station's card operations on a PC/SC contactless reader: identification, "
         "provisioning from container folders or from the key server, validation, applet re\\-install and "
         "production fob after fob, each recorded in the production journal; reads that journal; and loads "
         "the card\\-manager keys into a PKCS#11 token from their custodians' components.\n";
  out += ".SH COMMANDS\n";
  for (const CommandSpec& spec : command_specs()) {
    const std::string name(command_name(spec.command));
    out += fmt::format(".SS {}\n", roff(name));
    for (const CommandForm& form : spec.forms) {
      out += fmt::format(".TP\n.B vx\\-station\\-cli {}{}\n{}\n", roff(name),
                         form.arguments.empty() ? "" : " " + roff(form.arguments), roff(form.text));
    }
    const auto own = options_of(spec.command, false);
    if (!own.empty()) {
      out += ".PP\nOptions:\n";
      for (const OptionSpec* option : own) {
        out += fmt::format(".TP\n.B {}\n{}\n", roff(option_label(*option)), roff(option->text));
      }
    }
    // Fill is turned off around the example so that the shell line is not re-wrapped.
    out += fmt::format(".PP\nExample:\n.PP\n.RS\n.nf\n{}\n.fi\n.RE\n", roff(spec.example));
  }
  out += ".SH OPTIONS\nOptions of every command:\n";
  for (const OptionSpec* option : options_of(Command::Readers, true)) {
    out += fmt::format(".TP\n.B {}\n{}\n", roff(option_label(*option)), roff(option->text));
  }
  out += ".SH EXIT STATUS\n.TP\n.B 0\nevery operation succeeded\n.TP\n.B 1\nan operation failed (the fob failed)\n"
         ".TP\n.B 2\nwrong usage\n.TP\n.B 3\nno card or no reader within \\-\\-wait\n.TP\n.B 130\ninterrupted "
         "(Ctrl\\-C)\n";
  out += ".SH FILES\n.TP\n.I /etc/vx\\-station/station.toml\nthe station's settings\n.TP\n"
         ".I $XDG_CONFIG_HOME/vx\\-station/station.toml\nthe user's settings, over those of /etc\n.TP\n"
         ".I /etc/vx\\-station/dev_profiles.toml\nthe key profiles (readable by the vx\\-station group only)\n.TP\n"
         ".I $XDG_DATA_HOME/vx\\-station/journal.sqlite\nthe production journal\n";
  out += ".SH ENVIRONMENT\n.TP\n.B VX_ULVO_PASSPHRASE\nthe key server key's passphrase (wiped once read)\n.TP\n"
         ".B VX_TOKEN_PIN\nthe token's PIN (wiped once read)\n.TP\n.B VX_LOG\nthe log filter\n.TP\n"
         ".B PCSCLITE_CSOCK_NAME\nthe socket of the PC/SC service\n";
  return out;
}

// Writes a bash function as text. Lines with bash's own braces are appended as plain literals,
// since fmt::format would read "${...}" as a field to fill; only lines without such braces go
// through it.
std::string bash_completion() {
  std::string commands;
  for (const CommandSpec& spec : command_specs()) commands += std::string(commands.empty() ? "" : " ") +
                                                             std::string(command_name(spec.command));
  std::string out = "# bash completion for vx-station-cli, made from its option table\n";
  out += "_vx_station_cli() {\n";
  out += "  local cur prev command word\n";
  out += "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "  prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  out += "  command=\"\"\n";
  // Looks at the words between the program name and the cursor: with COMP_CWORD 3 these are words
  // 1 and 2. The word being typed is left out, so a half-typed command is still completed as one.
  out += "  for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n";
  out += fmt::format("    case \"$word\" in {}) command=\"$word\"; break;; esac\n",
                     [&] {
                       // The same names again, but joined with "|" for a case pattern, where the
                       // list above is joined with spaces for compgen.
                       std::string alternatives;
                       for (const CommandSpec& spec : command_specs()) {
                         alternatives += std::string(alternatives.empty() ? "" : "|") +
                                         std::string(command_name(spec.command));
                       }
                       return alternatives;
                     }());
  out += "  done\n";
  // The values of the options that take fixed ones, and paths for the rest.
  out += "  case \"$prev\" in\n";
  for (const OptionSpec& option : option_specs()) {
    // An option without a value needs no case here: the word after it is completed as an ordinary
    // argument.
    if (option.value.empty()) continue;
    // Fixed choices go first, so that they win over whatever the placeholder says.
    if (!option.choices.empty()) {
      std::string choices;
      for (const std::string_view choice : option.choices) choices += std::string(choices.empty() ? "" : " ") + std::string(choice);
      out += fmt::format("    {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return;;\n", option.name, choices);
    } else if (option.value == "DIR" || option.value == "PARENT") {
      out += fmt::format("    {}) COMPREPLY=($(compgen -d -- \"$cur\")); return;;\n", option.name);
    } else if (option.value == "PATH") {
      out += fmt::format("    {}) COMPREPLY=($(compgen -f -- \"$cur\")); return;;\n", option.name);
    } else {
      // For a free value such as a number or a name, the function returns before the lists below,
      // which would offer options where a value is due.
      out += fmt::format("    {}) return;;\n", option.name);
    }
  }
  out += "  esac\n";
  out += "  if [[ -z $command ]]; then\n";
  std::string globals;
  // Each name brings its own leading space, so the list can follow the commands without a
  // separator.
  for (const OptionSpec* option : options_of(Command::Readers, true)) globals += " " + std::string(option->name);
  out += fmt::format("    COMPREPLY=($(compgen -W \"{}{}\" -- \"$cur\"))\n", commands, globals);
  out += "    return\n  fi\n";
  out += "  case \"$command\" in\n";
  for (const CommandSpec& spec : command_specs()) {
    std::string words;
    // These words are not options and cannot be taken from kOptions; they have to follow the forms
    // in the command table by hand.
    if (spec.command == Command::Journal) words = "list show backup stats verify export";
    if (spec.command == Command::Keys) words = "import list";
    for (const OptionSpec& option : option_specs()) {
      // Scans the whole table instead of calling options_of(), so the shared options are offered
      // along with the command's own.
      if (option.commands.contains(spec.command)) words += std::string(words.empty() ? "" : " ") + std::string(option.name);
    }
    out += fmt::format("    {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"));;\n", command_name(spec.command), words);
  }
  out += "  esac\n}\ncomplete -F _vx_station_cli vx-station-cli\n";
  return out;
}

}  // namespace vx::cli
