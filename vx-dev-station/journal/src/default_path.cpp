#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "vx/journal/journal.hpp"

namespace vx::journal {

std::filesystem::path default_journal_path() {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is invalid and ignored, as the base directory rules say.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
    base = std::filesystem::path(user->pw_dir) / ".local" / "share";
  }
  return base / "vx-station" / "journal.sqlite";
}

}  // namespace vx::journal
