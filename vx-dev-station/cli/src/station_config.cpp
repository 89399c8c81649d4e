/*
 * Builds the station's settings from TOML files and fills the gaps of a command line with them.
 * The places run from the system's file to the user's, and load_station_config parses each on its
 * own and lays it over the result so far, so a nearer file wins setting by setting.
 * apply_station_config comes after the options are parsed, because it writes only where they left
 * a choice open. Failures come back as text in the std::expected.
 */
#include "vx/cli/station_config.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "vx/base/file_read.hpp"
#include "vx/station/line_mode.hpp"
#include "vx/base/program_place.hpp"

namespace vx::cli {
namespace {

constexpr std::string_view kFileName = "station.toml";

// A missing key is no error and leaves `into` unset, which overlay() later reads as "not set
// here". Empty text is refused, so a setting that is present holds at least one character.
std::expected<void, std::string> read_text(const toml::table& table, std::string_view key,
                                           std::optional<std::string>& into, const std::string& origin) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* text = node->as_string();
  if (text == nullptr || text->get().empty()) {
    return std::unexpected(fmt::format("{}: {} must be a text that is not empty", origin, key));
  }
  into = text->get();
  return {};
}

// Over `base`, what `nearer` sets.
void overlay(StationConfig& base, const StationConfig& nearer) {
  // Pairs of pointers let one loop serve the optional settings. With certs and journal in the
  // system's file and only journal in the user's, certs stays and journal is replaced.
  for (auto [to, from] : {std::pair{&base.certs, &nearer.certs}, std::pair{&base.containers, &nearer.containers},
                          std::pair{&base.journal, &nearer.journal}, std::pair{&base.station_id, &nearer.station_id},
                          std::pair{&base.line_mode, &nearer.line_mode},
                          std::pair{&base.key_profiles, &nearer.key_profiles},
                          std::pair{&base.ulvo_config, &nearer.ulvo_config}}) {
    if (*from) *to = *from;
  }
  // The list and the flag are one choice and move together. If the system's file names two readers
  // and the user's says "picc", the names are dropped as the flag is set. An empty list counts as
  // unset and leaves the farther choice standing.
  if (!nearer.readers.empty() || nearer.every_picc_reader) {
    base.readers = nearer.readers;
    base.every_picc_reader = nearer.every_picc_reader;
  }
}

}  // namespace

ConfigPlaces config_places_from_environment() {
  ConfigPlaces places;
  // The order matters: load_station_config lets later files override earlier ones, so the system's
  // file goes first.
  places.files.push_back(std::filesystem::path(kSystemConfigDir) / kFileName);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Only an absolute path counts. XDG_CONFIG_HOME=conf with HOME=/home/op gives
  // /home/op/.config/vx-station/station.toml; with neither absolute, the system's file is the only
  // place.
  if (xdg != nullptr && *xdg == '/') {
    places.files.push_back(std::filesystem::path(xdg) / "vx-station" / kFileName);
  } else if (home != nullptr && *home == '/') {
    places.files.push_back(std::filesystem::path(home) / ".config" / "vx-station" / kFileName);
  }
  return places;
}

std::expected<StationConfig, std::string> parse_station_config(std::string_view toml_text, const std::string& origin) {
  toml::table table;
  try {
    table = toml::parse(toml_text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(fmt::format("{}: {}", origin, error.description()));
  }
  StationConfig config;
  for (const auto& [key, value] : table) {
    (void)value;
    // An unknown key is an error, so a misspelt one such as "reader" is reported instead of
    // silently having no effect. A new text setting needs its name here, in the pairs below and in
    // overlay().
    static constexpr std::string_view kKnown[] = {"certs",      "containers",   "journal",    "readers", "station_id",
                                                  "line_mode", "key_profiles", "ulvo_config"};
    if (std::find(std::begin(kKnown), std::end(kKnown), key.str()) == std::end(kKnown)) {
      return std::unexpected(fmt::format("{}: unknown setting '{}'", origin, key.str()));
    }
  }
  for (auto [key, into] : {std::pair{"certs", &config.certs}, std::pair{"containers", &config.containers},
                           std::pair{"journal", &config.journal}, std::pair{"station_id", &config.station_id},
                           std::pair{"line_mode", &config.line_mode}, std::pair{"key_profiles", &config.key_profiles},
                           std::pair{"ulvo_config", &config.ulvo_config}}) {
    if (auto read = read_text(table, key, *into, origin); !read) return std::unexpected(read.error());
  }
  if (const toml::node* readers = table.get("readers")) {
    if (const auto* one = readers->as_string()) {
      // The word is special only as a single text: readers = ["picc"] takes the list branch and
      // adds a reader of that name.
      if (one->get() == "picc") {
        config.every_picc_reader = true;
      } else if (!one->get().empty()) {
        config.readers.push_back(one->get());
      }
    } else if (const auto* list = readers->as_array()) {
      for (const toml::node& name : *list) {
        const auto* text = name.as_string();
        if (text == nullptr || text->get().empty()) {
          return std::unexpected(fmt::format("{}: readers must be \"picc\", a reader's name or a list of names", origin));
        }
        config.readers.push_back(text->get());
      }
    } else {
      return std::unexpected(fmt::format("{}: readers must be \"picc\", a reader's name or a list of names", origin));
    }
  }
  return config;
}

std::expected<StationConfig, std::string> load_station_config(const ConfigPlaces& places) {
  StationConfig merged;
  for (const auto& file : places.files) {
    std::error_code error;
    // A place without the file is passed over, and with no file at all the default settings come
    // back. A file that exists but cannot be read or parsed ends the load with its error.
    if (!std::filesystem::exists(file, error)) continue;
    const auto bytes = read_regular_file(file, kConfigFileLimit);
    if (!bytes) return std::unexpected(bytes.error().text());
    const std::string text(bytes->begin(), bytes->end());
    auto parsed = parse_station_config(text, file.string());
    if (!parsed) return std::unexpected(parsed.error());
    overlay(merged, *parsed);
  }
  return merged;
}

// Settings reach only the commands that use them. On an error, options may already hold some of
// the settings.
std::expected<void, std::string> apply_station_config(const StationConfig& config, CliOptions& options) {
  const Command command = options.command;
  const bool files = command == Command::Provision || command == Command::Production;
  if (files && !options.certs) options.certs = config.certs;
  // Either option blocks the setting, so a single container named on the command line is not
  // joined by a configured folder.
  if (files && !options.container && !options.containers) options.containers = config.containers;
  if ((works_on_fobs(command) || command == Command::Journal) && !options.journal) options.journal = config.journal;
  if (works_on_fobs(command) && !options.station_id) options.station_id = config.station_id;
  if (command == Command::Ulvo && !options.config) options.config = config.ulvo_config;
  // The text is checked only here, so a wrong line_mode stops a production run that relies on it
  // and no other command.
  if (command == Command::Production && !options.line_mode_given && config.line_mode) {
    const auto mode = station::parse_line_mode(*config.line_mode);
    if (!mode) return std::unexpected(fmt::format("line_mode takes standard or fast, not '{}'", *config.line_mode));
    options.line_mode = *mode;
  }
  // The settings' readers, unless an option named any: one reader for every command; a
  // station of them for a production or ulvo loop only (other commands take the choice rule).
  const bool readers_given = options.reader || options.several_readers();
  if (!readers_given && command != Command::Journal && command != Command::Keys) {
    const bool station = options.loop && (command == Command::Production || command == Command::Ulvo);
    // One configured reader becomes options.reader even in a loop. With two and no loop, nothing
    // is set.
    if (config.readers.size() == 1) {
      options.reader = config.readers.front();
    } else if (station) {
      options.station_readers = config.readers;
      options.every_picc_reader = config.every_picc_reader;
    }
  }
  return {};
}

}  // namespace vx::cli
