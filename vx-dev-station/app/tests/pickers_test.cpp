/*
 * Checks how the station asks an operator for a folder or file through an external dialog program.
 * Command builders produce argument lists, a runner starts each one and returns its exit status
 * and output, and picked_path turns that output into a path or nothing. pick_folder and pick_file
 * join these steps and take the runner as a parameter, so most tests pass a lambda and open no
 * dialog. Other tests start real child processes with run_child.
 */
#include "core/pickers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "vx/fixtures/temp_dir.hpp"

namespace vx::app {
namespace {

TEST(Pickers, TheFirstLineOfASuccessfulAnswerIsThePath) {
  struct Case {
    ChildOutput output;
    std::optional<std::string> path;
  };
  // Blank lines before the path are skipped, and its indentation and trailing CR are dropped, but
  // inner spaces stay. Valid UTF-8 passes unchanged, while the stray byte FF becomes U+FFFD,
  // encoded EF BF BD. Those literals are split before "byte" because a hex escape would otherwise
  // take the b as another digit.
  const Case cases[] = {
      {{0, "/fobs/X\n"}, "/fobs/X"},
      {{0, "\n\n  /fobs/with space\r\n"}, "/fobs/with space"},
      {{0, "C:\\fobs\\X\r\nsecond line\r\n"}, "C:\\fobs\\X"},
      {{0, "/fobs/caf\xC3\xA9\n"}, "/fobs/caf\xC3\xA9"},
      {{0, "/fobs/bad\xFF" "byte\n"}, "/fobs/bad\xEF\xBF\xBD" "byte"},
      {{0, ""}, std::nullopt},           // cancelled: nothing printed
      {{0, " \r\n\n"}, std::nullopt},
      {{1, ""}, std::nullopt},           // zenity's cancel
      {{2, "/fobs/X\n"}, std::nullopt},  // a failed dialog's output is not trusted
  };
  for (const auto& c : cases) EXPECT_EQ(picked_path(c.output), c.path) << c.output.standard_output;
}

TEST(Pickers, FolderDialogStartsInTheWorkingDirectoryPassedAsOneArgument) {
  const std::string folder = "/home/op/O'Brien's fobs";
  const auto commands = folder_dialog_commands(folder);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].front(), "zenity");
  // The apostrophe and spaces stay unescaped because this is one argv element; the added slash
  // makes zenity open inside the folder.
  EXPECT_EQ(commands[0].back(), "--filename=/home/op/O'Brien's fobs/");
  EXPECT_EQ(commands[1], (std::vector<std::string>{"kdialog", "--getexistingdirectory", folder}));
  // The Windows form quotes by doubling.
  EXPECT_NE(powershell_folder_script(folder).find("$d.SelectedPath = '/home/op/O''Brien''s fobs';"), std::string::npos);
}

TEST(Pickers, FileDialogOffersThePatternAndAllFiles) {
  const auto commands = file_dialog_commands("toml");
  EXPECT_NE(std::find(commands[0].begin(), commands[0].end(), "--file-filter=*.toml | *.toml"), commands[0].end());
  EXPECT_NE(std::find(commands[0].begin(), commands[0].end(), "--file-filter=All files | *"), commands[0].end());
  EXPECT_NE(powershell_file_script("toml").find("$d.Filter = '*.toml|*.toml|All files (*.*)|*.*';"),
            std::string::npos);
}

TEST(Pickers, NextDialogProgramOnlyWhenTheFirstCannotStart) {
  std::vector<std::string> tried;
  // An empty optional means the program could not start, which moves the search on to kdialog. A
  // ChildOutput, whatever its status, ends the search.
  const auto missing_zenity = [&](const std::vector<std::string>& argv) -> std::optional<ChildOutput> {
    tried.push_back(argv.front());
    if (argv.front() == "zenity") return std::nullopt;
    return ChildOutput{0, "/picked\n"};
  };
  EXPECT_EQ(pick_folder(missing_zenity), "/picked");
  EXPECT_EQ(tried, (std::vector<std::string>{"zenity", "kdialog"}));

  tried.clear();
  const auto cancelled = [&](const std::vector<std::string>& argv) -> std::optional<ChildOutput> {
    tried.push_back(argv.front());
    return ChildOutput{1, ""};
  };
  EXPECT_EQ(pick_file("toml", cancelled), std::nullopt);
  EXPECT_EQ(tried, (std::vector<std::string>{"zenity"})) << "a cancel is an answer";

  const auto none = [](const std::vector<std::string>&) -> std::optional<ChildOutput> { return std::nullopt; };
  EXPECT_EQ(pick_folder(none), std::nullopt);
}

TEST(Pickers, RunsARealChildWithoutAShell) {
  const auto output = run_child({"sh", "-c", "printf '\\n/tmp/a b\\r\\n'; echo noise >&2; exit 0"});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(picked_path(*output), "/tmp/a b");

  const auto failed = run_child({"sh", "-c", "echo /tmp/x; exit 3"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit_status, 3);
  EXPECT_EQ(picked_path(*failed), std::nullopt);

  // Arguments reach the child verbatim: no shell expands or splits them.
  const auto echoed = run_child({"printf", "%s", "$HOME 'quoted' ;ls"});
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->standard_output, "$HOME 'quoted' ;ls");

  // A program that cannot be started gives no output at all, unlike the exit status 3 above, and
  // pick_folder relies on that difference.
  EXPECT_EQ(run_child({"vx-no-such-dialog-program"}), std::nullopt);
}

TEST(Pickers, WorkingDirectoryWithASingleQuoteReachesTheDialog) {
  const fixtures::TempDir dir("vx-picker");
  const auto quoted = dir.path() / "op's folder";
  std::filesystem::create_directory(quoted);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(quoted);
  std::vector<std::string> seen;
  const auto record = [&](const std::vector<std::string>& argv) -> std::optional<ChildOutput> {
    seen = argv;
    return ChildOutput{1, ""};
  };
  (void)pick_folder(record);
  // The working directory belongs to the whole process, so it is restored before the ASSERT, which
  // would leave the test early on failure.
  std::filesystem::current_path(previous);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "--filename=" + quoted.string() + "/");
}

}  // namespace
}  // namespace vx::app
