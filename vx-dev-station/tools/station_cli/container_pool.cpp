/*
 * Chooses the folder for the next fob by reading the disk afresh and skipping the paths held in a
 * set in memory. Choosing and recording are separate steps: peek() changes nothing, so a folder
 * stays on offer until mark_used() is called with it. The pool writes nothing to disk, so a new
 * pool starts with no folder marked.
 */
#include "container_pool.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace vx::cli {

std::expected<std::vector<std::filesystem::path>, std::string> list_container_folders(
    const std::filesystem::path& parent) {
  std::error_code error;
  std::filesystem::directory_iterator entries(parent, error);
  if (error) return std::unexpected(fmt::format("{}: {}", parent.string(), error.message()));
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : entries) {
    // An entry whose kind cannot be read counts as no directory and is skipped; it does not fail
    // the listing.
    std::error_code kind_error;
    if (entry.is_directory(kind_error)) folders.push_back(entry.path());
  }
  // Directory iteration has no defined order. Names compare as text, so "10" comes before "9".
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return folders;
}

ContainerPool ContainerPool::single(std::filesystem::path folder) { return ContainerPool(std::move(folder), false); }

ContainerPool ContainerPool::from_parent(std::filesystem::path parent) {
  return ContainerPool(std::move(parent), true);
}

std::expected<std::filesystem::path, std::string> ContainerPool::peek() const {
  if (!is_parent_) {
    if (used_.contains(path_)) {
      return std::unexpected(fmt::format(
          "container folder {} was already used in this run (--containers PARENT serves several fobs)",
          path_.string()));
    }
    return path_;
  }
  auto folders = list_container_folders(path_);
  if (!folders) return std::unexpected("container folders: " + folders.error());
  for (const auto& folder : *folders) {
    if (!used_.contains(folder)) return folder;
  }
  return std::unexpected(fmt::format("no unused container folder left in {} ({} used in this run)", path_.string(),
                                     used_.size()));
}

// Paths are matched as written, so pass the path exactly as peek() returned it; another spelling
// of the same folder would not match.
void ContainerPool::mark_used(const std::filesystem::path& folder) { used_.insert(folder); }

}  // namespace vx::cli
