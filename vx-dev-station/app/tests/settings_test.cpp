#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vx/fixtures/temp_dir.hpp"

namespace vx::app {
namespace {

TEST(Settings, ReadingAcceptsBothKeysOrAnArrayOfTwoAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<Cfg> expected;
  };
  const Case cases[] = {
      {R"({"container": "/fobs/X", "certs": "/fobs"})", Cfg{"/fobs/X", "/fobs", {}}},
      {R"({"certs": "/c", "extra": 1, "container": "/x"})", Cfg{"/x", "/c", {}}},
      {R"({"container": "/fobs/X"})", std::nullopt},
      {R"({"container": "/a", "certs": "/c", "container": "/b"})", std::nullopt},
      {R"({"container": 5, "certs": "/c"})", std::nullopt},
      {R"(["/fobs/X", "/fobs"])", Cfg{"/fobs/X", "/fobs", {}}},
      {R"({"container": "/x", "certs": "/c", "journal": "/var/vx/journal.sqlite"})",
       Cfg{"/x", "/c", "/var/vx/journal.sqlite"}},
      {R"({"container": "/x", "certs": "/c", "journal": 7})", std::nullopt},
      {R"({"container": "/x", "certs": "/c", "station_id": "line 4 / seat 2"})", Cfg{"/x", "/c", {}, "line 4 / seat 2"}},
      {R"({"container": "/x", "certs": "/c", "station_id": ["TPS-07"]})", std::nullopt},
      {R"({"container": "/x", "certs": "/c", "line_mode": "fast"})", Cfg{"/x", "/c", {}, {}, "fast"}},
      {R"({"container": "/x", "certs": "/c", "line_mode": true})", std::nullopt},
      {R"(["/fobs/X"])", std::nullopt},
      {R"(["/a", "/b", "/c"])", std::nullopt},
      {R"("just text")", std::nullopt},
      {"{not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cfg(c.text), c.expected) << c.text;
}

TEST(Settings, WritingPutsCertsFirstAndReadsBack) {
  const fixtures::TempDir dir("vx-settings");
  const auto file = dir.path() / "sub" / std::string(kSettingsFileName);
  save_settings(file, Cfg{"/fobs/X \"quoted\"", "/fobs", {}});

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\n  \"certs\": \"/fobs\",\n  \"container\": \"/fobs/X \\\"quoted\\\"\"\n}");
  EXPECT_EQ(load_settings(file), (Cfg{"/fobs/X \"quoted\"", "/fobs", {}}));
}

// The station's name is kept whenever the folders are saved.
TEST(Settings, TheStationIdComesLastAndReadsBack) {
  const fixtures::TempDir dir("vx-settings");
  const auto file = dir.path() / std::string(kSettingsFileName);
  const Cfg cfg{"/x", "/c", "/j.sqlite", "TPS-07"};
  save_settings(file, cfg);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "{\n  \"certs\": \"/c\",\n  \"container\": \"/x\",\n  \"journal\": \"/j.sqlite\",\n  \"station_id\": \"TPS-07\"\n}");
  EXPECT_EQ(load_settings(file), cfg);
}

TEST(Settings, SavingReplacesTheFileWholeAndLeavesNothingBeside) {
  const fixtures::TempDir dir("vx-settings");
  const auto file = dir.path() / std::string(kSettingsFileName);
  save_settings(file, Cfg{"/first/container-with-a-long-name", "/first/certs", {}});
  save_settings(file, Cfg{"/b", "/c", {}});
  EXPECT_EQ(load_settings(file), (Cfg{"/b", "/c", {}})) << "no tail of the longer file before";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left";

  // A folder in the way of the temporary file: the save fails and the file stays as it was.
  std::filesystem::create_directory(file.string() + ".tmp-" + std::to_string(::getpid()));
  save_settings(file, Cfg{"/d", "/e", {}});
  EXPECT_EQ(load_settings(file), (Cfg{"/b", "/c", {}}));
}

// Folder names come from the pickers and from typing, and a Linux file name is any bytes;
// JSON holds only UTF-8. A name it cannot hold leaves the file as it was (and never throws
// out of the window's frame); any UTF-8 name is written and reads back the same.
TEST(Settings, NamesThatAreNotUtf8LeaveTheFileAsItWas) {
  const fixtures::TempDir dir("vx-settings");
  const auto file = dir.path() / std::string(kSettingsFileName);
  const Cfg before{"/fobs/before", "/fobs", {}};
  struct Case {
    const char* name;
    Cfg cfg;
    bool kept;
  };
  const Case cases[] = {
      {"Latin-1 container", Cfg{"/fobs/caf\xe9", "/fobs", {}}, false},
      {"lone continuation byte in certs", Cfg{"/fobs/X", "/certs\x80", {}}, false},
      {"truncated sequence in journal", Cfg{"/fobs/X", "/fobs", "/var/j\xe2\x82.sqlite"}, false},
      {"UTF-8 names", Cfg{"/fobs/caf\xc3\xa9", "/fobs/\xe2\x82\xac", "/var/\xf0\x9f\x94\x91.sqlite"}, true},
      {"control characters", Cfg{std::string("/fobs/a\x01\n\0b", 11), "/fobs\t", {}}, true},
  };
  for (const auto& c : cases) {
    save_settings(file, before);
    EXPECT_NO_THROW(save_settings(file, c.cfg)) << c.name;
    EXPECT_EQ(load_settings(file), c.kept ? c.cfg : before) << c.name;
    EXPECT_EQ(format_cfg(c.cfg).has_value(), c.kept) << c.name;
  }
}

TEST(Settings, MissingOrUnwritableFilesAreQuietlyIgnored) {
  const fixtures::TempDir dir("vx-settings");
  EXPECT_EQ(load_settings(dir.path() / "absent.json"), std::nullopt);
  EXPECT_EQ(load_settings(dir.path()), std::nullopt) << "a folder is not a settings file";
  save_settings(dir.path() / "absent-dir" / "x" / "\0bad", Cfg{"a", "b", {}});  // must not throw
  // A file where the folder should be: the write fails and nothing else happens.
  std::ofstream(dir.path() / "blocker") << "x";
  save_settings(dir.path() / "blocker" / "config.json", Cfg{"a", "b", {}});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blocker" / "config.json"));
}

TEST(Settings, FileLivesBesideTheProgramUnlessThatFolderIsReadOnly) {
  SettingsPlace place;
  place.executable_dir = "/opt/station/bin";
  place.executable_dir_writable = true;
  place.home = "/home/op";
  EXPECT_EQ(choose_settings_path(place), "/opt/station/bin/vx-dev-station-config.json");

  // Installed, the window writes into the user's folder even where it could write beside
  // itself (run by root from /usr/bin).
  place.installed = true;
  EXPECT_EQ(choose_settings_path(place), "/home/op/.config/vx-dev-station/vx-dev-station-config.json");
  place.installed = false;

  place.executable_dir_writable = false;
  EXPECT_EQ(choose_settings_path(place), "/home/op/.config/vx-dev-station/vx-dev-station-config.json");
  place.xdg_config_home = "/cfg";
  EXPECT_EQ(choose_settings_path(place), "/cfg/vx-dev-station/vx-dev-station-config.json");

  place.executable_dir.reset();
  EXPECT_EQ(choose_settings_path(place), "./vx-dev-station-config.json");
}

}  // namespace
}  // namespace vx::app
