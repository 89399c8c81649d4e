// The command line of vx-station-cli: the parsed options, their parser and the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/journal/stats_format.hpp"
#include "vx/scp03/pkcs11_uri.hpp"
#include "vx/station/production.hpp"

namespace vx::cli {

enum class Command : std::uint8_t { Readers, Identify, Provision, Validate, Reinstall, Production, Ulvo, Journal, Keys };

// "readers", "identify", "provision", "validate", "reinstall", "production", "ulvo", "journal",
// "keys".
[[nodiscard]] std::string_view command_name(Command command);

struct CliOptions {
  Command command = Command::Identify;
  bool help = false;  // --help / -h: print the usage and do nothing else
  std::optional<Command> help_command;  // ... of this command, when one was named
  bool version = false;  // --version: print the version and do nothing else
  std::optional<std::string> reader;  // --reader given once: the one reader
  // A station of several readers, one worker each (production and ulvo loops): the --reader
  // names when given more than once, or (--readers picc) every PICC reader, attached now or later.
  std::vector<std::string> station_readers;
  bool every_picc_reader = false;
  std::optional<std::string> station_id;  // the station named in the journal (default: the host name)
  bool json = false;
  bool verbose = false;
  bool no_audit = false;       // --no-audit: the JSON lines leave the audit record out
  bool json_progress = false;  // --json-progress: one JSON line per stage event on stderr
  bool any_card = false;       // identify --any-card: a card that is no key fob is no failure
  bool loop = false;
  std::optional<int> count;  // only with --loop
  std::optional<std::chrono::seconds> wait;  // --wait: for the reader and card, without --loop
  std::optional<std::string> container;   // one container folder, or a folder of them
  std::optional<std::string> containers;  // the same (the name says what a loop usually gets)
  std::optional<std::string> certs;
  int attempts = station::kDefaultMaxAttempts;
  station::LineMode line_mode = station::LineMode::Standard;  // production: --line-mode
  bool line_mode_given = false;                                // ... given on the command line
  std::optional<std::string> config;  // ulvo: the key server configuration (ulvo-config.toml)
  bool report_usage = false;          // ulvo: report each provisioned fob's container as used
  bool resend_usage = false;          // ulvo: only send the journal's pending usage reports again
  std::optional<std::string> journal;  // the production journal's file (default: the user's data folder)
  // journal: list (no action word), "show ID", "backup PATH", "stats" or "verify", and the filters.
  enum class JournalAction : std::uint8_t { List, Show, Backup, Stats, Verify, Export };
  JournalAction journal_action = JournalAction::List;
  std::int64_t journal_id = 0;
  std::string backup_target;
  std::string export_target;  // journal export --to: the line's PostgreSQL URI
  std::optional<std::string> since;
  std::optional<std::string> uid;
  std::optional<std::string> result;
  int limit = 100;
  std::string format = "table";
  std::optional<journal::StatsBreakdown> by;  // journal stats: the breakdown shown
  // keys: "import" (a key ceremony into a token) or "list" (the key profiles and their KCVs).
  enum class KeysAction : std::uint8_t { Import, List };
  KeysAction keys_action = KeysAction::List;
  std::optional<scp03::Pkcs11Uri> token;  // keys import --token: the token the keys go into
  std::string module;                     // ... its PKCS#11 module (--module, or the URI's module-path)
  std::string key_label;                  // keys import --label: the keys' labels' prefix
  int components = 2;                     // keys import --components: components per key
  std::optional<std::string> from_file;   // keys import --from-file: the components' file
  std::optional<std::string> profiles;    // keys list --profiles: the key profiles file

  [[nodiscard]] bool several_readers() const { return !station_readers.empty() || every_picc_reader; }
};

// Whether the command works on a fob (and so writes the production journal).
[[nodiscard]] bool works_on_fobs(Command command);

// The arguments after the program name. Options may stand before or after the command and
// take their value as the next argument or after '='. The error says what is wrong.
// `config`: the station's settings (station_config.hpp), which fill what no option gave.
struct StationConfig;
[[nodiscard]] std::expected<CliOptions, std::string> parse_cli(std::span<const std::string> args,
                                                               const StationConfig& config);
[[nodiscard]] std::expected<CliOptions, std::string> parse_cli(std::span<const std::string> args);


}  // namespace vx::cli
