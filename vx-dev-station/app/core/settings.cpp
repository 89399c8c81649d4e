/*
 * Finds, reads and writes the settings file. Loading reads the bytes under a size limit and parses
 * them strictly into a Cfg, or gives nothing; saving formats a Cfg and writes it out in one
 * replacement. The place is settled in two steps: current_settings_place gathers the facts from
 * the system, and choose_settings_path decides from those facts alone.
 */
#include "core/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vx/base/program_place.hpp"
#include "vx/base/file_read.hpp"
#include "vx/base/file_write.hpp"

namespace vx::app {
namespace {

using Json = nlohmann::json;

// True for an empty array as well, so parse_cfg checks the size first.
bool all_strings(const Json& values) {
  for (const auto& value : values) {
    if (!value.is_string()) return false;
  }
  return true;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset: an empty XDG_CONFIG_HOME falls through to HOME.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  // Linux keeps this link to the running binary, so the answer does not depend on the working
  // directory or on how the program was called.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<Cfg> parse_cfg(std::string_view text) {
  bool duplicate_key = false;
  std::set<std::string> keys;
  const auto note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The parsed object holds each key once, so a repeat can only be seen while parsing. Depth 1
    // means the outermost object's own keys: {"certs":"a","certs":"b"} is refused, while a repeat
    // inside a nested object passes.
    if (depth == 1 && event == Json::parse_event_t::key && !keys.insert(parsed.get<std::string>()).second) {
      duplicate_key = true;
    }
    // Returning false would drop the key's value from the result.
    return true;
  };
  const Json json = Json::parse(text, note_keys, /*allow_exceptions=*/false);
  if (json.is_discarded() || duplicate_key) return std::nullopt;

  if (json.is_array()) {
    if (json.size() != 2 || !all_strings(json)) return std::nullopt;
    return Cfg{json[0].get<std::string>(), json[1].get<std::string>(), {}, {}};
  }
  if (!json.is_object()) return std::nullopt;
  const auto container = json.find("container");
  const auto certs = json.find("certs");
  if (container == json.end() || certs == json.end() || !container->is_string() || !certs->is_string()) {
    return std::nullopt;
  }
  const auto optional_text = [&](const char* key) -> std::optional<std::string> {
    const auto found = json.find(key);
    // An absent key gives an empty string, but a wrong type gives nothing and so refuses the whole
    // file: "journal": 5 loses both folders too.
    if (found == json.end()) return std::string();
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto journal = optional_text("journal");
  auto station_id = optional_text("station_id");
  auto line_mode = optional_text("line_mode");
  if (!journal || !station_id || !line_mode) return std::nullopt;
  return Cfg{container->get<std::string>(), certs->get<std::string>(), std::move(*journal), std::move(*station_id),
             std::move(*line_mode)};
}

std::optional<std::string> format_cfg(const Cfg& cfg) {
  // Keeps the order of insertion; the plain json type sorts its keys, which would put line_mode
  // ahead of station_id.
  nlohmann::ordered_json json;
  json["certs"] = cfg.certs;
  json["container"] = cfg.container;
  if (!cfg.journal.empty()) json["journal"] = cfg.journal;
  if (!cfg.station_id.empty()) json["station_id"] = cfg.station_id;
  if (!cfg.line_mode.empty()) json["line_mode"] = cfg.line_mode;
  // The strict dump refuses bytes that are not UTF-8 by throwing; replacing them instead
  // would save the name of another folder.
  try {
    return json.dump(2);
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

std::filesystem::path choose_settings_path(const SettingsPlace& place) {
  if (!place.executable_dir) return std::filesystem::path(".") / kSettingsFileName;
  if (place.executable_dir_writable && !place.installed) return *place.executable_dir / kSettingsFileName;
  std::filesystem::path base;
  if (place.xdg_config_home) {
    base = *place.xdg_config_home;
  } else if (place.home) {
    // With home "/home/op" the result is
    // /home/op/.config/vx-dev-station/vx-dev-station-config.json.
    base = std::filesystem::path(*place.home) / ".config";
  } else {
    return *place.executable_dir / kSettingsFileName;  // nowhere better to try
  }
  return base / "vx-dev-station" / kSettingsFileName;
}

SettingsPlace current_settings_place() {
  SettingsPlace place;
  place.executable_dir = executable_dir();
  // The folder is tested first, because without one there is no path to hand to access.
  place.executable_dir_writable = place.executable_dir && ::access(place.executable_dir->c_str(), W_OK) == 0;
  place.installed = program_place() == ProgramPlace::Installed;
  place.xdg_config_home = environment("XDG_CONFIG_HOME");
  place.home = environment("HOME");
  return place;
}

std::filesystem::path settings_path() { return choose_settings_path(current_settings_place()); }

std::optional<Cfg> load_settings(const std::filesystem::path& file) {
  const auto bytes = read_regular_file(file, kConfigFileLimit);
  if (!bytes) return std::nullopt;
  return parse_cfg(std::string(bytes->begin(), bytes->end()));
}

void save_settings(const std::filesystem::path& file, const Cfg& cfg) {
  std::error_code ignored;
  // A bare file name has no parent folder to create.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  // Written beside it, flushed to disk, then renamed over it: a station that dies (or a disk
  // that fills) mid-write leaves the old settings whole, never half a file.
  const auto formatted = format_cfg(cfg);
  if (!formatted) return;
  (void)write_file_durably(file, *formatted, WriteMode::Replace, 0666);
}

}  // namespace vx::app
