// The station's settings files: /etc/vx-station/station.toml (here a test root's), then the
// user's; the nearer wins setting by setting, an option wins over both.
#include "vx/cli/station_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <vx/fixtures/temp_dir.hpp>

#include "vx/cli/cli.hpp"

namespace vx::cli {
namespace {

// Writes real settings files under a temporary root and checks what the loader and the option
// parser make of them together. places() lays out the two files in the order the loader reads
// them, and parsed() loads them and passes the result to parse_cli as the starting values for one
// command line. The tests follow a setting from its file to the CliOptions field it ends in, or to
// the error that names the file. Paths are fixed per name, so a second places() in one test
// overwrites the files of the first.
class StationSettings : public ::testing::Test {
 protected:
  // The folder has to exist first, since ofstream creates no folders. The unnamed stream closes at
  // the end of its statement, so the text is on disk before the path is returned.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = dir.path() / name / "station.toml";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }
  // The system's file and the user's, as the program looks for them.
  ConfigPlaces places(const std::string& system, const std::string& user) {
    // The order carries the precedence: files[0] is the system's, files[1] the user's, and the
    // later one wins.
    return ConfigPlaces{{write("etc/vx-station", system), write("xdg/vx-station", user)}};
  }
  CliOptions parsed(const ConfigPlaces& where, std::vector<std::string> args) {
    const auto config = load_station_config(where);
    EXPECT_TRUE(config.has_value()) << config.error();
    // The checks here are EXPECT, not ASSERT, because ASSERT cannot leave a function that returns
    // a value. value_or then lets the test go on with defaults after a failure.
    auto options = parse_cli(args, config.value_or(StationConfig{}));
    EXPECT_TRUE(options.has_value()) << options.error();
    return options.value_or(CliOptions{});
  }
  fixtures::TempDir dir{"vx-settings"};
};

TEST_F(StationSettings, TheNearerFileWinsAndOptionsWinOverBoth) {
  const auto where = places(
      "certs = \"/etc-certs\"\ncontainers = \"/etc-containers\"\nstation_id = \"etc\"\nline_mode = \"fast\"\n"
      "journal = \"/etc-journal.sqlite\"\n",
      "station_id = \"mine\"\njournal = \"/xdg-journal.sqlite\"\n");
  const CliOptions settings = parsed(where, {"production"});
  EXPECT_EQ(settings.certs, "/etc-certs");
  EXPECT_EQ(settings.containers, "/etc-containers");
  EXPECT_EQ(settings.station_id, "mine");
  EXPECT_EQ(settings.journal, "/xdg-journal.sqlite");
  EXPECT_EQ(settings.line_mode, station::LineMode::Fast);

  const CliOptions options = parsed(where, {"production", "--station-id", "cli", "--line-mode", "standard",
                                            "--container", "/one", "--journal", "/cli.sqlite"});
  EXPECT_EQ(options.station_id, "cli");
  EXPECT_EQ(options.line_mode, station::LineMode::Standard);
  EXPECT_EQ(options.container, "/one");
  // --container names one container, so the folder from /etc has to drop out, while certs below
  // still comes from the file.
  EXPECT_EQ(options.containers, std::nullopt) << "the settings' folder does not join an option's";
  EXPECT_EQ(options.journal, "/cli.sqlite");
  EXPECT_EQ(options.certs, "/etc-certs");

  // What a command has no use for is not taken: identify gets no certificates or line mode.
  const CliOptions identify = parsed(where, {"identify"});
  EXPECT_EQ(identify.certs, std::nullopt);
  EXPECT_EQ(identify.station_id, std::nullopt);
}

// The form of the setting and the command decide the field: "picc" sets every_picc_reader in a
// loop, a list of one name becomes reader, and two names become station_readers unless --reader
// replaces them.
TEST_F(StationSettings, ReadersOfTheSettings) {
  const auto picc = places("readers = \"picc\"\n", "");
  EXPECT_TRUE(parsed(picc, {"production", "--loop", "--certs", "c", "--containers", "p"}).every_picc_reader);
  // Not a loop: the choice rule picks, as without the setting.
  EXPECT_FALSE(parsed(picc, {"production", "--certs", "c", "--containers", "p"}).several_readers());
  EXPECT_EQ(parsed(places("readers = [\"Reader A\"]\n", ""), {"identify"}).reader, "Reader A");
  const auto two = places("", "readers = [\"A\", \"B\"]\n");
  EXPECT_EQ(parsed(two, {"ulvo", "--config", "u", "--loop"}).station_readers, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(parsed(two, {"ulvo", "--config", "u", "--loop", "--reader", "C"}).reader, "C");
}

TEST_F(StationSettings, AWrongFileIsWrongUsageAndSaysWhere) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"certs = 7\n", "certs must be a text that is not empty"},
      {"passphrase = \"secret\"\n", "unknown setting 'passphrase'"},
      {"readers = 3\n", "readers must be \"picc\", a reader's name or a list of names"},
      {"certs = \n", ""},  // not TOML at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto where = places("", c.text);
    const auto loaded = load_station_config(where);
    // The lines below read error(), which only a failed load holds.
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().starts_with(where.files[1].string() + ": ")) << loaded.error();
    EXPECT_NE(loaded.error().find(c.error), std::string::npos) << loaded.error();

    const std::atomic<bool> stop{false};
    CliEnvironment env{{}, stop};
    env.config_places = where;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_cli(std::vector<std::string>{"identify"}, out, err, env), kExitUsage);
    EXPECT_NE(err.str().find(where.files[1].string()), std::string::npos) << err.str();
  }
  // A mode the settings misspell is refused as the option's would be.
  const auto quick = places("line_mode = \"quick\"\n", "");
  // Loading accepts any text as line_mode; parse_cli is what refuses it, and it names the setting
  // rather than the option.
  const auto config = load_station_config(quick);
  ASSERT_TRUE(config.has_value());
  const auto options = parse_cli(std::vector<std::string>{"production", "--certs", "c", "--containers", "p"}, *config);
  ASSERT_FALSE(options.has_value());
  EXPECT_EQ(options.error(), "line_mode takes standard or fast, not 'quick'");
  // No file at all: no settings.
  EXPECT_EQ(load_station_config(ConfigPlaces{{dir.path() / "none" / "station.toml"}}), StationConfig{});
}

// The package's sample, each setting uncommented (the first of each), is a file the station
// reads: the sample cannot drift from what the station knows.
TEST(StationSettingsSample, EverySampleSettingIsOneTheStationReads) {
  std::ifstream in(std::string(VX_PACKAGING_DIR) + "/station.toml");
  ASSERT_TRUE(in) << VX_PACKAGING_DIR;
  std::string text;
  std::set<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find(" = ");
    // In the sample "#" directly before a word is a setting switched off, while "# " begins prose.
    if (!line.starts_with("#") || line.starts_with("# ") || equals == std::string::npos) continue;
    // For "#certs = ..." the separator is found at 6, so five characters from position 1 give
    // "certs".
    const std::string key = line.substr(1, equals - 1);
    // TOML does not allow a key twice, so further examples of the same key are left out.
    if (keys.insert(key).second) text += line.substr(1) + "\n";
  }
  // Guards the filter above: were it to match nothing, an empty text would be parsed and prove
  // nothing.
  EXPECT_GE(keys.size(), 8u) << text;
  const auto parsed = parse_station_config(text, "sample");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(parsed->certs && parsed->containers && parsed->journal && parsed->station_id && parsed->line_mode &&
              parsed->key_profiles && parsed->ulvo_config && parsed->every_picc_reader);
  // The sample's settings alone must be enough for production, with no option given.
  auto options = parse_cli(std::vector<std::string>{"production"}, *parsed);
  EXPECT_TRUE(options.has_value()) << options.error();
}

}  // namespace
}  // namespace vx::cli
