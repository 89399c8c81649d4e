// The operator's folder settings: which container and certificates folders were last chosen
// with a Browse button. Stored as a small JSON file; a missing or damaged file simply means
// "no settings".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::app {

struct Cfg {
  std::string container;
  std::string certs;
  std::string journal;  // the production journal's file; empty: the default place
  std::string station_id = {};  // the station named in the journal's rows; empty: the host name
  std::string line_mode = {};   // "fast" or "standard" (see vx/station/line_mode.hpp); empty: standard
  bool operator==(const Cfg&) const = default;
};

inline constexpr std::string_view kSettingsFileName = "vx-dev-station-config.json";

// An object with both keys (each once, string values; optional strings "journal",
// "station_id" and "line_mode"; other keys ignored), or an array of exactly two strings in the order
// container, certs. Anything else is no settings.
[[nodiscard]] std::optional<Cfg> parse_cfg(std::string_view text);
// Pretty-printed with two-space indentation, "certs" before "container" ("journal",
// "station_id" and "line_mode" last, when set).
// Nothing when a value is not UTF-8 (a folder name can be any bytes; JSON text cannot).
[[nodiscard]] std::optional<std::string> format_cfg(const Cfg& cfg);

// Where the settings file lives: beside the executable when that folder can be written,
// otherwise in the per-user configuration folder ($XDG_CONFIG_HOME or ~/.config, then
// "vx-dev-station"), as for an installed program. With no executable path: the working
// directory.
struct SettingsPlace {
  std::optional<std::filesystem::path> executable_dir;
  bool executable_dir_writable = false;
  // An installed window keeps its settings in the user's configuration folder, never beside
  // the program (/usr/bin), whoever runs it; a build tree's beside the program.
  bool installed = false;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
};
[[nodiscard]] std::filesystem::path choose_settings_path(const SettingsPlace& place);
[[nodiscard]] SettingsPlace current_settings_place();
[[nodiscard]] std::filesystem::path settings_path();

// Never fails: an unreadable or invalid file gives nothing.
[[nodiscard]] std::optional<Cfg> load_settings(const std::filesystem::path& file);
// Replaces the file whole (a temporary file beside it, renamed over it). Failures, and values
// the file cannot hold, are ignored: the in-memory values stay what they are, the file stays
// as it was.
void save_settings(const std::filesystem::path& file, const Cfg& cfg);

}  // namespace vx::app
