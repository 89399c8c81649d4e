// The Browse buttons' folder and file pickers: the desktop's own dialog, run as a child
// program (zenity, else kdialog; PowerShell with Windows Forms on Windows) whose standard
// output is the chosen path. Cancel or any failure gives no path and no message.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

// What a finished child program left behind; nothing when it could not be started.
struct ChildOutput {
  int exit_status = 0;
  std::string standard_output;
};
// Runs argv[0] (looked up on PATH) with exactly the given arguments, no shell, standard input
// closed, standard error discarded; waits for it to end.
using ChildRunner = std::function<std::optional<ChildOutput>(const std::vector<std::string>& argv)>;
[[nodiscard]] std::optional<ChildOutput> run_child(const std::vector<std::string>& argv);

// The path a dialog printed: output decoded as UTF-8 (invalid bytes replaced), trimmed, first
// line without its carriage return; nothing for empty output or a failed exit.
[[nodiscard]] std::optional<std::string> picked_path(const ChildOutput& output);

// The dialog programs to try in turn; a later one is tried only when an earlier one cannot be
// started at all (a cancel ends the search).
[[nodiscard]] std::vector<std::vector<std::string>> folder_dialog_commands(const std::string& start_folder);
[[nodiscard]] std::vector<std::vector<std::string>> file_dialog_commands(std::string_view extension);

// The Windows forms, kept as the PowerShell scripts they run.
[[nodiscard]] std::string powershell_folder_script(const std::string& start_folder);
[[nodiscard]] std::string powershell_file_script(std::string_view extension);

// Block until the dialog closes. `extension` without the dot ("toml").
[[nodiscard]] std::optional<std::string> pick_folder(const ChildRunner& run = run_child);
[[nodiscard]] std::optional<std::string> pick_file(std::string_view extension, const ChildRunner& run = run_child);

// The working directory as text, or empty when it cannot be read.
[[nodiscard]] std::string working_directory_text();

}  // namespace vx::app
