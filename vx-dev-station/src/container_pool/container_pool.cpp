/*
 * Chooses the container folder for a fob from a setting that is either one container or a parent
 * folder holding several. The caller's lookup tells which fobs a folder went to, and a folder with
 * a record of another chip UID is taken. In a parent folder, one used by this fob alone wins, then
 * the one whose name starts with the fob's FESN. The first unused folder is the answer only when
 * the fob's FESN is unknown or no name carries one. Nothing here records a use.
 */
#include "vx/station/container_pool.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "vx/source/container_folder.hpp"

namespace vx::station {
namespace {

namespace fs = std::filesystem;

std::string name_of(const fs::path& folder) { return source::folder_name(folder).value_or(folder.string()); }

std::expected<std::vector<fs::path>, std::string> subfolders(const fs::path& parent) {
  std::error_code error;
  fs::directory_iterator entries(parent, error);
  if (error) return std::unexpected(fmt::format("container folders: {}: {}", parent.string(), error.message()));
  std::vector<fs::path> folders;
  for (const auto& entry : entries) {
    std::error_code kind_error;
    // A link could point anywhere: only real folders of the pool are handed out.
    if (entry.is_directory(kind_error) && !entry.is_symlink(kind_error)) folders.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting by name makes "the first unused folder" the same
  // one on each run.
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return folders;
}

// The first fob other than this one that the folder went to.
std::optional<ContainerUseRecord> other_fob(const std::vector<ContainerUseRecord>& uses, const std::string& chip_uid) {
  for (const auto& use : uses) {
    if (use.chip_uid != chip_uid) return use;
  }
  return std::nullopt;
}

std::string already_written(const fs::path& folder, const ContainerUseRecord& use) {
  return fmt::format("container {} was already written to fob {} on {}", name_of(folder), use.chip_uid, use.time);
}

}  // namespace

// Takes the text before the first dash: "1234-a-b" gives "1234", while "1234" and "-a" give
// nothing.
std::optional<std::string> container_fesn(std::string_view folder_name) {
  const auto dash = folder_name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::string(folder_name.substr(0, dash));
}

// One of the three files is enough, so a half-filled container is still treated as a container and
// not searched as a parent folder.
bool is_container_folder(const fs::path& folder) {
  std::error_code error;
  for (const std::string_view file : {source::kIrkFile, source::kPrivateKeyFile, source::kDeviceCertFile}) {
    if (fs::exists(folder / file, error)) return true;
  }
  return false;
}

std::expected<fs::path, std::string> choose_container(const fs::path& setting, const ContainerFob& fob,
                                                      const ContainerUses& uses) {
  if (is_container_folder(setting)) {
    const std::string name = name_of(setting);
    const auto folder_fesn = container_fesn(name);
    if (fob.fesn && folder_fesn && *folder_fesn != *fob.fesn) {
      return std::unexpected(fmt::format("container {} is for fob {}, this fob is {}", name, *folder_fesn, *fob.fesn));
    }
    auto used = uses(setting);
    if (!used) return std::unexpected(used.error());
    if (const auto other = other_fob(*used, fob.chip_uid)) return std::unexpected(already_written(setting, *other));
    return setting;
  }

  auto folders = subfolders(setting);
  if (!folders) return std::unexpected(folders.error());
  std::optional<fs::path> unused;
  std::optional<fs::path> named_for_fob;
  std::optional<ContainerUseRecord> named_taken;
  bool names_carry_fesns = false;
  for (const auto& folder : *folders) {
    auto used = uses(folder);
    // A folder whose uses can't be looked up stops the choice, since passing over it or calling it
    // unused would both be guesses.
    if (!used) return std::unexpected(used.error());
    const auto other = other_fob(*used, fob.chip_uid);
    if (!other && !used->empty()) return folder;  // this fob's own from an earlier try
    const auto folder_fesn = container_fesn(name_of(folder));
    names_carry_fesns = names_carry_fesns || folder_fesn.has_value();
    // The test of fob.fesn is needed because two empty optionals compare equal: an unknown FESN
    // would match a folder without one.
    const bool for_this_fob = fob.fesn && folder_fesn == fob.fesn;
    if (for_this_fob && !named_for_fob) {
      named_for_fob = folder;
      if (other) named_taken = other;
    }
    if (!other && !unused) unused = folder;
  }
  // One name with a FESN is enough to demand a match; falling back to an unused folder could hand
  // out a container meant for another fob.
  if (fob.fesn && names_carry_fesns) {
    if (!named_for_fob) {
      return std::unexpected(fmt::format("no container folder for fob {} in {}", *fob.fesn, setting.string()));
    }
    if (named_taken) return std::unexpected(already_written(*named_for_fob, *named_taken));
    return *named_for_fob;
  }
  if (!unused) return std::unexpected(fmt::format("No unused container folder left in {}", setting.string()));
  return *unused;
}

}  // namespace vx::station
