/*
 * Normalises text without touching the journal: UIDs by case, folder paths by their parts or
 * through the file system.
 */
#include "keys.hpp"

#include <filesystem>
#include <system_error>

#include "vx/base/text.hpp"
#include "vx/source/container_parsers.hpp"

namespace vx::journal {

std::string uid_key(std::string_view uid) { return ascii_lower(uid); }

std::string folder_key(std::string_view path) {
  if (path.empty()) return {};
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ignored);
  // absolute() gives an empty path on failure; the path as given is then normalised.
  if (absolute.empty()) absolute = std::filesystem::path(path);
  absolute = absolute.lexically_normal();
  // "/a/b/" keeps its last separator and has an empty file name, so its parent "/a/b" is taken;
  // "/" stays.
  if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return absolute.string();
}

std::string spid_key(std::string_view folder_name) {
  auto spid = source::spid_hash_from_name(folder_name);
  return spid ? uid_key(*spid) : std::string();
}

std::string real_folder_key(std::string_view path) {
  if (path.empty()) return {};
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) return folder_key(path);
  return real.string();
}

}  // namespace vx::journal
