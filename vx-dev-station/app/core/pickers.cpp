/*
 * Gets a path from the operator by running a dialog program and reading what it prints. The pick
 * functions build the candidate command lines, first_dialog_answer runs them in order through the
 * given runner, and picked_path reduces the output to one line. Arguments reach the child as
 * separate strings, so quoting matters only inside the PowerShell scripts.
 */
#include "core/pickers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

extern char** environ;

namespace vx::app {
namespace {

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string valid_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t minimum = 0;
    // The lead byte's high bits give the sequence length, and minimum is the smallest code point
    // that needs that length. A stray continuation byte, or 0xF8 and above, matches no branch and
    // keeps length 0, which counts as invalid.
    if (lead < 0x80) {
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000;
    }
    bool valid = length > 0 && i + length <= text.size();
    // The mask strips the length marker: 0x1F for two bytes, 0x0F for three, 0x07 for four. E2 82
    // AC, for example, starts as 0x2, becomes 0x82 and ends as 0x20AC.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. C0 AF decodes to 0x2F,
    // below the two-byte minimum of 0x80, so it is refused.
    if (valid && length > 1) valid = code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // Skips one byte, not the claimed length, so a good character after a broken lead survives:
      // C3 41 becomes U+FFFD followed by "A".
      ++i;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Text of nothing but white space ends here; substr would throw with first at npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Inside a single-quoted PowerShell string a quote is written twice, so "it's" becomes "it''s" and
// does not end the string early.
std::string doubled_single_quotes(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

std::optional<std::string> first_dialog_answer(const std::vector<std::vector<std::string>>& commands,
                                               const ChildRunner& run) {
  for (const auto& argv : commands) {
    const auto output = run(argv);
    if (!output) continue;                           // this dialog program is not there
    if (output->exit_status == 127) continue;        // nor is it when a wrapper says so
    return picked_path(*output);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> picked_path(const ChildOutput& output) {
  if (output.exit_status != 0) return std::nullopt;
  const std::string text = valid_utf8(output.standard_output);
  std::string_view line = trim(text);
  line = line.substr(0, line.find('\n'));
  // The trim took white space from the two ends of the output only, so with several CRLF lines the
  // first one still carries its carriage return here.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::vector<std::vector<std::string>> folder_dialog_commands(const std::string& start_folder) {
  // zenity opens in the folder of the given file name; the trailing slash names the folder itself.
  std::string zenity_start = start_folder;
  if (!zenity_start.empty() && zenity_start.back() != '/') zenity_start.push_back('/');
  std::vector<std::string> zenity{"zenity", "--file-selection", "--directory", "--title=Choose a folder"};
  if (!zenity_start.empty()) zenity.push_back("--filename=" + zenity_start);
  std::vector<std::string> kdialog{"kdialog", "--getexistingdirectory", start_folder.empty() ? "." : start_folder};
  return {zenity, kdialog};
}

std::vector<std::vector<std::string>> file_dialog_commands(std::string_view extension) {
  const std::string pattern = fmt::format("*.{}", extension);
  // The two programs order a filter differently: zenity takes name, then pattern, and kdialog
  // takes pattern, then name. For "toml" both parts are "*.toml", so the order shows only in the
  // all-files entry.
  return {
      {"zenity", "--file-selection", "--title=Choose a file", fmt::format("--file-filter={} | {}", pattern, pattern),
       "--file-filter=All files | *"},
      {"kdialog", "--getopenfilename", ".", fmt::format("{}|{}\n*|All files", pattern, pattern)},
  };
}

std::string powershell_folder_script(const std::string& start_folder) {
  // Doubled braces are fmt's escape for the literal braces of the script's if block.
  return fmt::format(
      "Add-Type -AssemblyName System.Windows.Forms; $d = New-Object System.Windows.Forms.FolderBrowserDialog; "
      "$d.ShowNewFolderButton = $false; $d.SelectedPath = '{}'; if ($d.ShowDialog() -eq 'OK') {{ Write-Output "
      "$d.SelectedPath }}",
      doubled_single_quotes(start_folder));
}

std::string powershell_file_script(std::string_view extension) {
  const std::string pattern = fmt::format("*.{}", extension);
  return fmt::format(
      "Add-Type -AssemblyName System.Windows.Forms; $d = New-Object System.Windows.Forms.OpenFileDialog; $d.Filter = "
      "'{0}|{0}|All files (*.*)|*.*'; if ($d.ShowDialog() -eq 'OK') {{ Write-Output $d.FileName }}",
      pattern);
}

std::string working_directory_text() {
  // The error_code overload keeps a deleted or unreadable working directory from throwing.
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  return error ? std::string() : cwd.string();
}

std::optional<std::string> pick_folder(const ChildRunner& run) {
#ifdef _WIN32
  return first_dialog_answer({{"powershell", "-NoProfile", "-Command", powershell_folder_script(working_directory_text())}},
                             run);
#else
  return first_dialog_answer(folder_dialog_commands(working_directory_text()), run);
#endif
}

std::optional<std::string> pick_file(std::string_view extension, const ChildRunner& run) {
#ifdef _WIN32
  return first_dialog_answer({{"powershell", "-NoProfile", "-Command", powershell_file_script(extension)}}, run);
#else
  return first_dialog_answer(file_dialog_commands(extension), run);
#endif
}

std::optional<ChildOutput> run_child(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int out_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child's program; the dup2 action below gives it
  // a standard output without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the spawn call; the null pointer added
  // below ends the list.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t child = 0;
  // A program that cannot be executed may show up as an error returned here or as a child with
  // exit status 127, so first_dialog_answer checks for both.
  const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    return std::nullopt;
  }

  ChildOutput output;
  char buffer[4096];
  // End of file arrives once every write end is closed, which is why the parent closed its own
  // above. The output is drained before waitpid because a child that fills the pipe would block
  // and never exit. An interrupted read is repeated.
  for (;;) {
    const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
    if (got > 0) {
      output.standard_output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out_pipe[0]);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal becomes 128 plus its number, as shells report it: signal 9 gives 137. That is
  // not zero, so picked_path returns nothing.
  output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return output;
}

}  // namespace vx::app
