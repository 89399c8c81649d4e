#include "vx/cli/cli_options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "vx/journal/location.hpp"

namespace vx::cli {
namespace {

struct KnownOption {
  std::string_view name;
  bool takes_value;
  bool repeatable = false;  // each value kept, in order
};

constexpr std::array kOptions{
    KnownOption{"--reader", true, true}, KnownOption{"--readers", true}, KnownOption{"--station-id", true},
    KnownOption{"--json", false},      KnownOption{"--verbose", false},
    KnownOption{"--loop", false},       KnownOption{"--count", true},      KnownOption{"--container", true},
    KnownOption{"--containers", true},  KnownOption{"--certs", true},      KnownOption{"--attempts", true},
    KnownOption{"--config", true},      KnownOption{"--report-usage", false}, KnownOption{"--journal", true},
    KnownOption{"--since", true},       KnownOption{"--uid", true},        KnownOption{"--result", true},
    KnownOption{"--limit", true},       KnownOption{"--format", true},     KnownOption{"--by", true},
    KnownOption{"--resend-usage", false}, KnownOption{"--to", true},  KnownOption{"--line-mode", true},
    KnownOption{"--no-audit", false},   KnownOption{"--json-progress", false}, KnownOption{"--any-card", false},
};

constexpr std::array kCommands{Command::Readers,   Command::Identify,   Command::Provision, Command::Validate,
                               Command::Reinstall, Command::Production, Command::Ulvo,      Command::Journal};

const KnownOption* find_option(std::string_view name) {
  const auto* found = std::find_if(kOptions.begin(), kOptions.end(), [&](const KnownOption& o) { return o.name == name; });
  return found == kOptions.end() ? nullptr : found;
}

std::optional<Command> find_command(std::string_view name) {
  for (const Command command : kCommands) {
    if (command_name(command) == name) return command;
  }
  return std::nullopt;
}

// Whether an option means anything for the command (the global ones always do).
bool option_applies(Command command, std::string_view option) {
  if (option == "--json" || option == "--verbose") return true;
  if (option == "--no-audit") return works_on_fobs(command);
  if (option == "--json-progress") return works_on_fobs(command) || command == Command::Identify;
  if (option == "--any-card") return command == Command::Identify;
  if (option == "--journal") return command == Command::Journal || works_on_fobs(command);
  if (option == "--since" || option == "--uid" || option == "--result" || option == "--limit" || option == "--format" ||
      option == "--by" || option == "--to") {
    return command == Command::Journal;
  }
  if (command == Command::Journal) return false;
  if (option == "--reader") return true;
  if (option == "--readers") return command == Command::Production || command == Command::Ulvo;
  if (option == "--station-id") return works_on_fobs(command);
  if (option == "--loop" || option == "--count") return command != Command::Readers;
  if (option == "--container" || option == "--containers" || option == "--certs") {
    return command == Command::Provision || command == Command::Production;
  }
  if (option == "--attempts" || option == "--line-mode") return command == Command::Production;
  if (option == "--config" || option == "--report-usage" || option == "--resend-usage") return command == Command::Ulvo;
  return false;
}

std::expected<int, std::string> parse_number(std::string_view option, std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::unexpected(fmt::format("{} takes a whole number from {} to {}, not '{}'", option, low, high, text));
  }
  return value;
}

struct RawArguments {
  std::optional<Command> command;
  std::vector<std::string> words;  // after the journal command: its action and argument
  bool help = false;
  std::map<std::string_view, std::string> values;
  std::map<std::string_view, std::vector<std::string>> repeated;
  std::set<std::string_view> flags;
};

std::expected<RawArguments, std::string> split_arguments(std::span<const std::string> args) {
  RawArguments raw;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      raw.help = true;
      continue;
    }
    if (!arg.starts_with("-")) {
      if (raw.command == Command::Journal && raw.words.size() < 2) {
        raw.words.emplace_back(arg);
        continue;
      }
      if (raw.command) return std::unexpected(fmt::format("unexpected argument '{}'", arg));
      raw.command = find_command(arg);
      if (!raw.command) return std::unexpected(fmt::format("unknown command '{}'", arg));
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const KnownOption* option = find_option(name);
    if (option == nullptr) return std::unexpected(fmt::format("unknown option '{}'", name));
    if (raw.flags.contains(option->name) || raw.values.contains(option->name)) {
      return std::unexpected(fmt::format("{} given twice", option->name));
    }
    if (!option->takes_value) {
      if (equals != std::string_view::npos) return std::unexpected(fmt::format("{} takes no value", option->name));
      raw.flags.insert(option->name);
      continue;
    }
    std::string value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (value.empty()) return std::unexpected(fmt::format("{} needs a value", option->name));
    if (option->repeatable) {
      auto& given = raw.repeated[option->name];
      if (std::find(given.begin(), given.end(), value) != given.end()) {
        return std::unexpected(fmt::format("{} '{}' given twice", option->name, value));
      }
      given.push_back(std::move(value));
      continue;
    }
    raw.values.emplace(option->name, std::move(value));
  }
  return raw;
}

std::optional<std::string> take(RawArguments& raw, std::string_view name) {
  const auto found = raw.values.find(name);
  if (found == raw.values.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::string_view command_name(Command command) {
  switch (command) {
    case Command::Readers: return "readers";
    case Command::Identify: return "identify";
    case Command::Provision: return "provision";
    case Command::Validate: return "validate";
    case Command::Reinstall: return "reinstall";
    case Command::Production: return "production";
    case Command::Ulvo: return "ulvo";
    case Command::Journal: return "journal";
  }
  return "";
}

bool works_on_fobs(Command command) {
  return command == Command::Provision || command == Command::Validate || command == Command::Reinstall ||
         command == Command::Production || command == Command::Ulvo;
}

namespace {

std::expected<void, std::string> parse_journal_words(const std::vector<std::string>& words, CliOptions& options) {
  if (words.empty() || words[0] == "list") {
    if (words.size() > 1) return std::unexpected(fmt::format("unexpected argument '{}'", words[1]));
    return {};
  }
  if (words[0] == "show") {
    if (words.size() != 2) return std::unexpected("journal show needs the operation's number");
    const auto id = parse_number("journal show", words[1], 1, std::numeric_limits<int>::max());
    if (!id) return std::unexpected(id.error());
    options.journal_action = CliOptions::JournalAction::Show;
    options.journal_id = *id;
    return {};
  }
  if (words[0] == "stats") {
    if (words.size() > 1) return std::unexpected(fmt::format("unexpected argument '{}'", words[1]));
    options.journal_action = CliOptions::JournalAction::Stats;
    return {};
  }
  if (words[0] == "verify") {
    if (words.size() > 1) return std::unexpected(fmt::format("unexpected argument '{}'", words[1]));
    options.journal_action = CliOptions::JournalAction::Verify;
    return {};
  }
  if (words[0] == "backup") {
    if (words.size() != 2) return std::unexpected("journal backup needs the copy's path");
    options.journal_action = CliOptions::JournalAction::Backup;
    options.backup_target = words[1];
    return {};
  }
  if (words[0] == "export") {
    if (words.size() > 1) return std::unexpected(fmt::format("unexpected argument '{}'", words[1]));
    options.journal_action = CliOptions::JournalAction::Export;
    return {};
  }
  return std::unexpected(
      fmt::format("unknown journal action '{}' (list, show ID, backup PATH, stats, verify, export)", words[0]));
}

// --reader once is the one reader; several times, or --readers picc, a station of readers:
// a loop of production or ulvo, one worker per reader.
std::expected<void, std::string> parse_readers(RawArguments& raw, CliOptions& options) {
  std::vector<std::string> named = std::move(raw.repeated["--reader"]);
  if (const auto every = take(raw, "--readers")) {
    if (*every != "picc") return std::unexpected(fmt::format("--readers takes picc (every PICC reader), not '{}'", *every));
    if (!named.empty()) return std::unexpected("--readers and --reader exclude each other");
    options.every_picc_reader = true;
  }
  if (named.size() == 1) {
    options.reader = std::move(named.front());
  } else {
    options.station_readers = std::move(named);
  }
  if (!options.several_readers()) return {};
  if (options.command != Command::Production && options.command != Command::Ulvo) {
    return std::unexpected(fmt::format("several readers apply to production and ulvo only, not {}",
                                       command_name(options.command)));
  }
  if (!raw.flags.contains("--loop")) return std::unexpected("several readers need --loop");
  return {};
}

// Printable text (it names the station in every journal row and claim file).
std::expected<std::optional<std::string>, std::string> parse_station_id(RawArguments& raw) {
  auto id = take(raw, "--station-id");
  if (!id) return std::optional<std::string>{};
  constexpr std::size_t kLongest = 64;
  const bool printable = std::all_of(id->begin(), id->end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7f;
  });
  if (!printable || id->size() > kLongest) {
    return std::unexpected(fmt::format("--station-id takes printable text of at most {} bytes", kLongest));
  }
  return id;
}

}  // namespace

std::expected<CliOptions, std::string> parse_cli(std::span<const std::string> args) {
  auto raw = split_arguments(args);
  if (!raw) return std::unexpected(raw.error());
  CliOptions options;
  if (raw->help) {
    options.help = true;
    return options;
  }
  if (!raw->command) return std::unexpected("no command given");
  options.command = *raw->command;
  const std::string_view command = command_name(options.command);

  for (const auto& [name, value] : raw->values) {
    if (!option_applies(options.command, name)) return std::unexpected(fmt::format("{} does not apply to {}", name, command));
  }
  for (const auto name : raw->flags) {
    if (!option_applies(options.command, name)) return std::unexpected(fmt::format("{} does not apply to {}", name, command));
  }

  if (auto readers = parse_readers(*raw, options); !readers) return std::unexpected(readers.error());
  auto station_id = parse_station_id(*raw);
  if (!station_id) return std::unexpected(station_id.error());
  options.station_id = std::move(*station_id);
  options.json = raw->flags.contains("--json");
  options.verbose = raw->flags.contains("--verbose");
  options.no_audit = raw->flags.contains("--no-audit");
  options.json_progress = raw->flags.contains("--json-progress");
  options.any_card = raw->flags.contains("--any-card");
  options.loop = raw->flags.contains("--loop");
  options.container = take(*raw, "--container");
  options.containers = take(*raw, "--containers");
  options.certs = take(*raw, "--certs");
  options.config = take(*raw, "--config");
  options.report_usage = raw->flags.contains("--report-usage");
  options.resend_usage = raw->flags.contains("--resend-usage");
  options.journal = take(*raw, "--journal");
  options.since = take(*raw, "--since");
  options.uid = take(*raw, "--uid");
  options.result = take(*raw, "--result");
  if (const auto format = take(*raw, "--format")) options.format = *format;
  if (const auto limit = take(*raw, "--limit")) {
    auto value = parse_number("--limit", *limit, 0, 10'000'000);
    if (!value) return std::unexpected(value.error());
    options.limit = *value;
  }
  if (options.command == Command::Journal) {
    if (auto words = parse_journal_words(raw->words, options); !words) return std::unexpected(words.error());
    // The figures count every fob of the period: the listing's filters mean nothing there,
    // and a breakdown means nothing to a list.
    const bool stats = options.journal_action == CliOptions::JournalAction::Stats;
    for (const std::string_view name : {"--uid", "--result", "--limit"}) {
      if (stats && raw->values.contains(name)) return std::unexpected(fmt::format("{} does not apply to journal stats", name));
    }
    // The checks read the whole journal, and say what they found in one form (or JSON).
    if (options.journal_action == CliOptions::JournalAction::Verify) {
      for (const std::string_view name : {"--since", "--uid", "--result", "--limit", "--format"}) {
        if (raw->values.contains(name)) return std::unexpected(fmt::format("{} does not apply to journal verify", name));
      }
    }
    if (const auto by = take(*raw, "--by")) {
      if (!stats) return std::unexpected("--by applies to journal stats only");
      options.by = journal::parse_breakdown(*by);
      if (!options.by) return std::unexpected(fmt::format("--by takes hour, stage, station or reader, not '{}'", *by));
    }
    const bool exporting = options.journal_action == CliOptions::JournalAction::Export;
    if (const auto to = take(*raw, "--to")) {
      if (!exporting) return std::unexpected("--to applies to journal export only");
      if (!journal::is_postgres_location(*to)) {
        return std::unexpected("journal export --to takes the line's PostgreSQL journal (postgresql://...)");
      }
      options.export_target = *to;
    } else if (exporting) {
      return std::unexpected("journal export needs --to postgresql://...");
    }
  }

  if (const auto count = take(*raw, "--count")) {
    if (!options.loop) return std::unexpected("--count needs --loop");
    auto value = parse_number("--count", *count, 1, 1'000'000);
    if (!value) return std::unexpected(value.error());
    options.count = *value;
  }
  if (const auto mode = take(*raw, "--line-mode")) {
    const auto parsed = station::parse_line_mode(*mode);
    if (!parsed) return std::unexpected(fmt::format("--line-mode takes standard or fast, not '{}'", *mode));
    options.line_mode = *parsed;
  }
  if (const auto attempts = take(*raw, "--attempts")) {
    auto value = parse_number("--attempts", *attempts, 1, station::kMaxAttemptsLimit);
    if (!value) return std::unexpected(value.error());
    options.attempts = *value;
  }
  if (options.command == Command::Provision || options.command == Command::Production) {
    if (!options.certs) return std::unexpected(fmt::format("{} needs --certs DIR", command));
    if (options.container.has_value() == options.containers.has_value()) {
      return std::unexpected(fmt::format("{} needs either --container DIR or --containers PARENT", command));
    }
  }
  if (options.command == Command::Ulvo && !options.config) return std::unexpected("ulvo needs --config PATH");
  // The resend works on the journal alone: no fob is waited for.
  if (options.resend_usage && options.loop) return std::unexpected("--resend-usage does not take --loop");
  return options;
}

std::string usage_text() {
  return fmt::format(
      "usage: vx-station-cli [--reader NAME]... [--json] [--verbose] COMMAND [options]\n"
      "\n"
      "commands:\n"
      "  readers                 list the PC/SC readers; '(selected)' marks the one used\n"
      "  identify                identify the card on the reader (key fob and SCP03 check, or other card)\n"
      "  provision  --certs DIR (--container DIR | --containers PARENT)\n"
      "                          provision the fob from a container folder and check it\n"
      "  validate                read the fob's certificates, FESN and SPID back and check its signature\n"
      "  reinstall               delete and re-install the fob applet\n"
      "  production --certs DIR (--container DIR | --containers PARENT) [--attempts N]\n"
      "             [--line-mode standard|fast]\n"
      "                          provision, check, and re-install and retry on failure (N: 1-{}, default {});\n"
      "                          fast: each attempt over one connection and one secure channel, one reset\n"
      "                          before the read-back, and (--loop) work starts on pcscd's own notice of a\n"
      "                          fob; the same checks and records as the standard sequence\n"
      "  journal [--since TIME] [--uid UID] [--result R] [--limit N] [--format table|csv|jsonl]\n"
      "                          list the production journal, newest first (R: started, success, failed,\n"
      "                          interrupted; N: 0 for all, default 100)\n"
      "  journal show ID         one operation with its audit record\n"
      "  journal backup PATH     a consistent copy of the journal, taken while stations write to it\n"
      "  journal stats [--since TIME] [--format table|csv|json] [--by hour|stage|station|reader]\n"
      "                          the line's figures since TIME (default: all): fobs tried, passed, failed,\n"
      "                          yield, first-pass yield, fobs per hour, median and 95th percentile time\n"
      "                          per fob; --by shows one breakdown (hours in local time, failures by stage,\n"
      "                          stations, readers), else all of them (CSV: the summary alone)\n"
      "  journal verify          check the journal: SQLite's integrity check, no container in two fobs, and\n"
      "                          the claim files beside the containers against the journal's claims; one line\n"
      "                          per problem and a summary (--json: one object); exit 1 when any is found\n"
      "  journal export --to postgresql://...\n"
      "                          copy this station's journal into the line's PostgreSQL journal; each\n"
      "                          operation is known by its UUID, so a second export copies nothing new\n"
      "  ulvo --config PATH [--report-usage]\n"
      "                          connect to the key server, then provision the fob with a crypto container\n"
      "                          from it; one retry (a new container, or a re-install after a card failure)\n"
      "  ulvo --config PATH --resend-usage\n"
      "                          connect to the key server and send the usage reports the journal holds as\n"
      "                          pending again, without a fob (exit status 0 once none is left pending)\n"
      "\n"
      "options:\n"
      "  --reader NAME           the reader to use (default: the contactless slot the choice rule picks);\n"
      "                          given several times, production --loop and ulvo --loop run one worker\n"
      "                          per reader, in parallel, sharing the journal and the containers\n"
      "  --readers picc          production --loop, ulvo --loop: one worker for every PICC reader, attached\n"
      "                          now or later\n"
      "  --station-id ID         the station's name in the journal's rows (default: the host name)\n"
      "  --json                  one compact JSON object per operation on stdout\n"
      "  --verbose               more log output on stderr (VX_LOG overrides the filter)\n"
      "  --loop [--count N]      wait for each fob, run the command, wait for it to be lifted, repeat;\n"
      "                          stop after N fobs (over all readers) or on Ctrl-C (not for 'readers')\n"
      "  --container DIR, --containers DIR\n"
      "                          one container folder, or a folder of them: each fob gets its own (the one\n"
      "                          named for its FESN, else the next unused one in name order); a folder that\n"
      "                          went to one fob never goes to another (the journal keeps which)\n"
      "  --journal PATH          the production journal (default $XDG_DATA_HOME/vx-station/journal.sqlite);\n"
      "                          every operation on a fob is recorded there before the fob is written; the\n"
      "                          journal commands only read it (read-only access will do) and make none;\n"
      "                          postgresql://... (a libpq URI) names the line's PostgreSQL journal, its\n"
      "                          password from PGPASSFILE (~/.pgpass) or PGPASSWORD, never the URI\n"
      "  --since TIME            journal: YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM] (UTC without an offset), or back\n"
      "                          from now: 30m, 8h, 7d, shift (8h), today (since local midnight), all\n"
      "  --config PATH           ulvo-config.toml of the key server; the key passphrase is read from\n"
      "                          VX_ULVO_PASSPHRASE, else asked for on the terminal (never an argument)\n"
      "  --report-usage          ulvo: report the container of each provisioned fob as used; reports the\n"
      "                          server did not take are kept in the journal and sent again at the next\n"
      "                          connect and after each fob\n"
      "  -h, --help              this text\n"
      "\n"
      "Without --loop the card must lie on the reader (it is waited for a few seconds).\n"
      "Progress goes to stderr, results to stdout. Exit status: 0 every operation succeeded,\n"
      "1 an operation failed, 2 wrong usage. Keys come from dev_profiles.toml, never from arguments.\n",
      station::kMaxAttemptsLimit, station::kDefaultMaxAttempts);
}

}  // namespace vx::cli
