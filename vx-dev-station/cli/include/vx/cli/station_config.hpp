// The station's settings file, station.toml: /etc/vx-station/station.toml for every user of
// the station, then $XDG_CONFIG_HOME/vx-station/station.toml (~/.config/...) for one user,
// then the command line's options. The nearer file wins setting by setting, and an option
// wins over both. No key, passphrase, PIN or password is ever a setting.
//
//   certs = "/srv/vx-station/certs"
//   containers = "/srv/vx-station/containers"
//   journal = "postgresql://vx@line-db/vx_line"
//   readers = "picc"            # or ["reader one", "reader two"], or one name
//   station_id = "line-3-station-1"
//   line_mode = "fast"          # or "standard"
//   key_profiles = "/etc/vx-station/key_profiles.toml"
//   ulvo_config = "/etc/vx-station/ulvo-config.toml"
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vx/cli/cli_options.hpp"

namespace vx::cli {

struct StationConfig {
  std::optional<std::string> certs;
  std::optional<std::string> containers;
  std::optional<std::string> journal;
  std::vector<std::string> readers;  // several: a station of readers (production and ulvo loops)
  bool every_picc_reader = false;    // readers = "picc"
  std::optional<std::string> station_id;
  std::optional<std::string> line_mode;
  std::optional<std::string> key_profiles;
  std::optional<std::string> ulvo_config;
  bool operator==(const StationConfig&) const = default;
};

// The files, nearest last; a file that does not exist is no error.
struct ConfigPlaces {
  std::vector<std::filesystem::path> files;
};

// /etc/vx-station/station.toml, then the user's ($XDG_CONFIG_HOME, else $HOME/.config).
[[nodiscard]] ConfigPlaces config_places_from_environment();

// One file's settings; unknown keys and wrong types are errors naming the file and key.
[[nodiscard]] std::expected<StationConfig, std::string> parse_station_config(std::string_view toml_text,
                                                                             const std::string& origin);
// Every file of `places` that exists, each over the one before it.
[[nodiscard]] std::expected<StationConfig, std::string> load_station_config(const ConfigPlaces& places);

// The settings as defaults of the parsed options: each fills what no option gave, where it
// means something for the command (the readers of a station only for a production or ulvo
// loop). A setting's bad value is an error as the option's would be.
[[nodiscard]] std::expected<void, std::string> apply_station_config(const StationConfig& config, CliOptions& options);

}  // namespace vx::cli
