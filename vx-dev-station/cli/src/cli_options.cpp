/*
 * Turns the program's arguments into a checked CliOptions, or into one message that says what is
 * wrong. split_arguments first sorts them into a command, words, flags and values, with the
 * command table telling which options exist and which take a value. parse_cli then checks that
 * each option suits the command, converts the values, applies the station's settings and last
 * checks what the command cannot do without. The first error ends the parse. The order matters,
 * because later steps read fields and raw entries that earlier ones filled.
 */
#include "vx/cli/cli_options.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "vx/cli/command_table.hpp"
#include "vx/cli/station_config.hpp"
#include "vx/journal/location.hpp"
#include "vx/journal/period.hpp"
#include "vx/journal/operation.hpp"

namespace vx::cli {
namespace {

// Whether an option means anything for the command, as the command table says.
bool option_applies(Command command, std::string_view option) {
  // An option that the table does not know counts as not applying, so a null spec is never
  // dereferenced.
  const OptionSpec* spec = find_option_spec(option);
  return spec != nullptr && spec->commands.contains(command);
}

// The whole text must be the number: for \"12x\" from_chars stops at the x, `end` falls short of
// the text's end and the value is refused. A number too large for int comes back as an error code,
// and a leading plus sign or space does not parse either.
std::expected<int, std::string> parse_number(std::string_view option, std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::unexpected(fmt::format("{} takes a whole number from {} to {}, not '{}'", option, low, high, text));
  }
  return value;
}

// The arguments sorted by kind but not yet judged: whether an option suits the command, and
// whether its value makes sense, is decided later in parse_cli.
struct RawArguments {
  std::optional<Command> command;
  std::vector<std::string> words;  // after the journal or keys command: its action and argument
  bool help = false;
  bool version = false;
  // Keyed by the name in the command table, not by the typed text, so `--wait=5` and `--wait 5`
  // both end up under `--wait`.
  std::map<std::string_view, std::string> values;
  std::map<std::string_view, std::vector<std::string>> repeated;
  std::set<std::string_view> flags;
};

// Works strictly from left to right. An unknown option or command is therefore an error even when
// --help stands elsewhere on the line.
std::expected<RawArguments, std::string> split_arguments(std::span<const std::string> args) {
  RawArguments raw;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      raw.help = true;
      continue;
    }
    if (arg == "--version") {
      raw.version = true;
      continue;
    }
    if (!arg.starts_with("-")) {
      // Only journal and keys collect words, at most two. In `journal show 12 13` the words are
      // `show` and `12`; `13` falls through to the next check and is refused as unexpected.
      if ((raw.command == Command::Journal || raw.command == Command::Keys) && raw.words.size() < 2) {
        raw.words.emplace_back(arg);
        continue;
      }
      if (raw.command) return std::unexpected(fmt::format("unexpected argument '{}'", arg));
      raw.command = find_command(arg);
      if (!raw.command) return std::unexpected(fmt::format("unknown command '{}'", arg));
      continue;
    }
    // Only the first equals sign splits. `--token=pkcs11:token=a` has it at index 7, which gives
    // the name `--token` and the value `pkcs11:token=a`. Without one, find returns npos and substr
    // yields the whole argument.
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const OptionSpec* option = find_option_spec(name);
    if (option == nullptr) return std::unexpected(fmt::format("unknown option '{}'", name));
    // Repeatable options are kept in `repeated` and so pass this check; for them it is only the
    // same value given twice that is refused, further down.
    if (raw.flags.contains(option->name) || raw.values.contains(option->name)) {
      return std::unexpected(fmt::format("{} given twice", option->name));
    }
    if (option->value.empty()) {
      if (equals != std::string_view::npos) return std::unexpected(fmt::format("{} takes no value", option->name));
      raw.flags.insert(option->name);
      continue;
    }
    std::string value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is consumed whatever it looks like, so a value may begin with a dash.
      // The increment keeps the loop from reading it again as an option or a word.
      value = args[++i];
    }
    // Covers both ways of having no value: `--uid=` with nothing after the sign, and `--uid` as
    // the last argument. Code further on can rely on stored values not being empty.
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

// Returns a copy and leaves the entry in the map, despite the name. parse_cli depends on that: it
// takes --uid, --result and --limit first and later asks raw->values whether they were given.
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
    case Command::Keys: return "keys";
  }
  return "";
}

// Decides in run_cli whether attach_journal is called. A new command that changes fobs has to be
// added here, or its operations run without that step.
bool works_on_fobs(Command command) {
  return command == Command::Provision || command == Command::Validate || command == Command::Reinstall ||
         command == Command::Production || command == Command::Ulvo;
}

namespace {

// Fills in the action and its argument. No word at all means the same as `list`, and both leave
// journal_action at its initial value. The export target is not a word but comes from --to, which
// parse_cli handles after this call.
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

// A label prefix that stays one CKA_LABEL and one URI attribute as it is written.
bool plain_label(std::string_view text) {
  constexpr std::size_t kLongest = 32;
  return !text.empty() && text.size() <= kLongest && std::all_of(text.begin(), text.end(), [](char c) {
    // std::isalnum is defined only for unsigned char values and EOF, and a plain char may be
    // negative, hence the cast.
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) != 0 || c == '.' || c == '_' || c == '-';
  });
}

// keys import | list, and the options of each.
std::expected<void, std::string> parse_keys(RawArguments& raw, CliOptions& options) {
  const auto& words = raw.words;
  if (words.empty()) return std::unexpected("keys needs an action: import or list");
  if (words.size() > 1) return std::unexpected(fmt::format("unexpected argument '{}'", words[1]));
  // The command table knows only that an option belongs to `keys`, not to which action. This
  // closes that gap by refusing, by name, the options of the other action.
  const auto refuse = [&](std::initializer_list<std::string_view> names, std::string_view action)
      -> std::expected<void, std::string> {
    for (const std::string_view name : names) {
      if (raw.values.contains(name)) return std::unexpected(fmt::format("{} does not apply to keys {}", name, action));
    }
    return {};
  };
  if (words[0] == "list") {
    options.keys_action = CliOptions::KeysAction::List;
    options.profiles = take(raw, "--profiles");
    return refuse({"--token", "--module", "--label", "--components", "--from-file"}, "list");
  }
  if (words[0] != "import") return std::unexpected(fmt::format("unknown keys action '{}' (import, list)", words[0]));
  options.keys_action = CliOptions::KeysAction::Import;
  if (auto refused = refuse({"--profiles"}, "import"); !refused) return refused;
  const auto token = take(raw, "--token");
  if (!token) return std::unexpected("keys import needs --token URI");
  auto uri = scp03::parse_pkcs11_token_uri(*token);
  if (!uri) return std::unexpected("--token: " + uri.error());
  const auto module = take(raw, "--module");
  if (module && (module->empty() || module->front() != '/')) {
    return std::unexpected("--module takes the module's absolute file name");
  }
  // Naming the module twice is allowed if the two texts are identical; they are compared as
  // written, without resolving links or relative parts.
  if (module && uri->module_path && *module != *uri->module_path) {
    return std::unexpected("--module and the URI's module-path name different modules");
  }
  if (!module && !uri->module_path) {
    return std::unexpected("keys import needs the token's PKCS#11 module: --module PATH or the URI's module-path");
  }
  // The checks above guarantee that at least one of the two is present. This must come before the
  // URI is moved into options.token on the next line, since it may read module_path from it.
  options.module = module ? *module : *uri->module_path;
  options.token = std::move(*uri);
  const auto label = take(raw, "--label");
  if (!label) return std::unexpected("keys import needs --label PREFIX");
  if (!plain_label(*label)) {
    return std::unexpected("--label takes letters, digits, '.', '_' and '-', 1 to 32 of them");
  }
  options.key_label = *label;
  if (const auto count = take(raw, "--components")) {
    // Compared as text, so `02` is refused as well. When the option is absent, options.components
    // keeps its initial value.
    if (*count != "2" && *count != "3") return std::unexpected(fmt::format("--components takes 2 or 3, not '{}'", *count));
    options.components = *count == "2" ? 2 : 3;
  }
  options.from_file = take(raw, "--from-file");
  return {};
}

// --reader once is the one reader; several times, or --readers picc, a station of readers:
// a loop of production or ulvo, one worker per reader.
std::expected<void, std::string> parse_readers(RawArguments& raw, CliOptions& options) {
  // The lookup creates an empty `--reader` entry when none was given. parse_cli checks the
  // repeated options against the command before calling this, so that entry is not mistaken for
  // one the user typed.
  std::vector<std::string> named = std::move(raw.repeated["--reader"]);
  if (const auto every = take(raw, "--readers")) {
    if (*every != "picc") return std::unexpected(fmt::format("--readers takes picc (every PICC reader), not '{}'", *every));
    if (!named.empty()) return std::unexpected("--readers and --reader exclude each other");
    options.every_picc_reader = true;
  }
  // One name fills `reader`; two or more fill `station_readers`. With no name the else branch
  // moves an empty list, which is also the case for --readers picc.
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
  // Read from the raw flags because options.loop is not set until after parse_readers has
  // returned.
  if (!raw.flags.contains("--loop")) return std::unexpected("several readers need --loop");
  return {};
}

// Printable text (it names the station in every journal row and claim file).
std::expected<std::optional<std::string>, std::string> parse_station_id(RawArguments& raw) {
  auto id = take(raw, "--station-id");
  if (!id) return std::optional<std::string>{};
  constexpr std::size_t kLongest = 64;
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the test.
  // With it, UTF-8 text passes, and the limit counts bytes, so 64 allows 32 two-byte characters.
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

// Returns options that satisfy every check below, or the first error. --version beats --help, and
// both return before a command or its required options are asked for, so `provision --help` works
// alone.
std::expected<CliOptions, std::string> parse_cli(std::span<const std::string> args, const StationConfig& config) {
  auto raw = split_arguments(args);
  if (!raw) return std::unexpected(raw.error());
  CliOptions options;
  if (raw->version) {
    options.version = true;
    return options;
  }
  if (raw->help) {
    options.help = true;
    // Stays empty for a bare --help, in which case run_cli prints the general usage instead of one
    // command's help.
    options.help_command = raw->command;
    return options;
  }
  if (!raw->command) return std::unexpected("no command given");
  options.command = *raw->command;
  const std::string_view command = command_name(options.command);

  // These three loops run before any value is converted, so a misplaced option is reported as such
  // and not as a bad value. The containers are sorted, so of two misplaced values the
  // alphabetically first is named, not the first typed.
  for (const auto& [name, value] : raw->values) {
    if (!option_applies(options.command, name)) return std::unexpected(fmt::format("{} does not apply to {}", name, command));
  }
  for (const auto name : raw->flags) {
    if (!option_applies(options.command, name)) return std::unexpected(fmt::format("{} does not apply to {}", name, command));
  }
  for (const auto& [name, values] : raw->repeated) {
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
    // Asks the raw values, not the options, because a default limit could not be told from a typed
    // one.
    for (const std::string_view name : {"--uid", "--result", "--limit"}) {
      if (stats && raw->values.contains(name)) return std::unexpected(fmt::format("{} does not apply to journal stats", name));
    }
    // The checks read the whole journal, and say what they found in one form (or JSON).
    if (options.journal_action == CliOptions::JournalAction::Verify) {
      for (const std::string_view name : {"--since", "--uid", "--result", "--limit", "--format"}) {
        if (raw->values.contains(name)) return std::unexpected(fmt::format("{} does not apply to journal verify", name));
      }
    }
    // Every value is checked here, so a wrong one is wrong usage (exit status 2) whatever
    // the journal holds. --since is read again against the time the command runs.
    if (options.since) {
      // The parsed time is dropped; only its validity counts here. options.since keeps the text
      // for run_journal_command to parse again.
      if (auto parsed = journal::parse_since(*options.since, std::chrono::system_clock::now()); !parsed) {
        return std::unexpected("--since: " + parsed.error());
      }
    }
    if (options.result && !journal::parse_result(*options.result)) {
      return std::unexpected(
          fmt::format("--result takes started, success, failed or interrupted, not '{}'", *options.result));
    }
    if (raw->values.contains("--format")) {
      // Statistics are one document, so they offer `json`, while a listing is a row for each
      // operation and offers `jsonl`. Each refuses the other's word.
      const bool known = stats ? (options.format == "table" || options.format == "csv" || options.format == "json")
                               : (options.format == "table" || options.format == "csv" || options.format == "jsonl");
      if (!known) {
        return std::unexpected(fmt::format("--format takes {}, not '{}'",
                                           stats ? "table, csv or json" : "table, csv or jsonl", options.format));
      }
    }
    if (const auto by = take(*raw, "--by")) {
      if (!stats) return std::unexpected("--by applies to journal stats only");
      options.by = journal::parse_breakdown(*by);
      if (!options.by) return std::unexpected(fmt::format("--by takes hour, stage, station or reader, not '{}'", *by));
    }
    // --to and export require each other: the option without the action is refused here, and the
    // action without the option in the else branch.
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

  if (options.command == Command::Keys) {
    if (auto keys = parse_keys(*raw, options); !keys) return std::unexpected(keys.error());
  }

  if (const auto count = take(*raw, "--count")) {
    // Relies on options.loop having been set from the flags above.
    if (!options.loop) return std::unexpected("--count needs --loop");
    auto value = parse_number("--count", *count, 1, 1'000'000);
    if (!value) return std::unexpected(value.error());
    options.count = *value;
  }
  if (const auto mode = take(*raw, "--line-mode")) {
    const auto parsed = station::parse_line_mode(*mode);
    if (!parsed) return std::unexpected(fmt::format("--line-mode takes standard or fast, not '{}'", *mode));
    options.line_mode = *parsed;
    // Marks the mode as chosen on the command line, for apply_station_config, which receives these
    // options further down.
    options.line_mode_given = true;
  }
  if (const auto wait = take(*raw, "--wait")) {
    if (options.loop) return std::unexpected("--wait applies without --loop only (a loop waits for each fob)");
    auto value = parse_number("--wait", *wait, 0, 3600);
    if (!value) return std::unexpected(value.error());
    // Set even for `--wait 0`, which is not the same as leaving the option out: run_once falls
    // back to the environment's card_wait only when this is empty.
    options.wait = std::chrono::seconds(*value);
  }
  if (const auto attempts = take(*raw, "--attempts")) {
    auto value = parse_number("--attempts", *attempts, 1, station::kMaxAttemptsLimit);
    if (!value) return std::unexpected(value.error());
    options.attempts = *value;
  }
  // The station's settings fill what no option gave.
  if (auto applied = apply_station_config(config, options); !applied) return std::unexpected(applied.error());
  // Required values are checked on `options` after the station's settings have been applied, so
  // anything that step filled in counts as given.
  if (options.command == Command::Provision || options.command == Command::Production) {
    if (!options.certs) return std::unexpected(fmt::format("{} needs --certs DIR", command));
    // Equal means both or neither: with both missing it is false == false, with both given true ==
    // true, and either way the command is refused. Exactly one passes.
    if (options.container.has_value() == options.containers.has_value()) {
      return std::unexpected(fmt::format("{} needs either --container DIR or --containers PARENT", command));
    }
  }
  if (options.command == Command::Ulvo && !options.config) return std::unexpected("ulvo needs --config PATH");
  // The resend works on the journal alone: no fob is waited for.
  if (options.resend_usage && options.loop) return std::unexpected("--resend-usage does not take --loop");
  return options;
}

// For callers without a station file. The same checks run, with a default-constructed
// configuration.
std::expected<CliOptions, std::string> parse_cli(std::span<const std::string> args) {
  return parse_cli(args, StationConfig{});
}

}  // namespace vx::cli
