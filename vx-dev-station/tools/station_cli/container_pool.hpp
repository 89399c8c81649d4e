// The container folders of one run: a single folder, or the subfolders of a parent in name
// order. Each folder is handed to one fob only; the pool remembers which ones it gave out.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vx::cli {

// The subfolders of `parent`, sorted by name; files are skipped. The error names the folder
// that cannot be read.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> list_container_folders(
    const std::filesystem::path& parent);

class ContainerPool {
 public:
  [[nodiscard]] static ContainerPool single(std::filesystem::path folder);
  [[nodiscard]] static ContainerPool from_parent(std::filesystem::path parent);

  // The folder the next fob gets, without taking it. The parent is read again on every call,
  // so folders added during a run are found. Errors: nothing left, or the parent unreadable.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> peek() const;
  // Records that `folder` went to a fob; peek() never offers it again.
  void mark_used(const std::filesystem::path& folder);
  [[nodiscard]] std::size_t used_count() const { return used_.size(); }

 private:
  ContainerPool(std::filesystem::path path, bool is_parent) : path_(std::move(path)), is_parent_(is_parent) {}

  std::filesystem::path path_;
  bool is_parent_ = false;
  std::set<std::filesystem::path> used_;
};

}  // namespace vx::cli
