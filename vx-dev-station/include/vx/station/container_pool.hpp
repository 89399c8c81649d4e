// Which container folder a fob gets. The setting names one container folder or a folder of
// them (each named "{FESN}-{SPID}"). A container folder is used once any of its data went to
// a fob, and then it belongs to that fob alone: the same fob may be provisioned from it again
// (a retry, a re-run after a failure), no other fob ever gets it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::station {

// One fob a container folder's data went to.
struct ContainerUseRecord {
  std::string chip_uid;
  std::string time;  // when its operation started
};

// The fobs a container folder's data went to, oldest first (the production journal).
using ContainerUses =
    std::function<std::expected<std::vector<ContainerUseRecord>, std::string>(const std::filesystem::path& folder)>;

// The FESN a folder's name carries: the part before the first '-', when there is one.
[[nodiscard]] std::optional<std::string> container_fesn(std::string_view folder_name);

// Whether the folder holds a fob's container files itself (else it is taken as a folder of them).
[[nodiscard]] bool is_container_folder(const std::filesystem::path& folder);

struct ContainerFob {
  std::string chip_uid;
  std::optional<std::string> fesn;  // as the fob reports it before anything is written
};

// The folder for this fob, or why there is none:
//   "container {name} is for fob {FESN}, this fob is {FESN}"
//   "container {name} was already written to fob {uid} on {time}"
//   "no container folder for fob {FESN} in {folder}"
//   "No unused container folder left in {folder}"
// Within a folder of them: a folder this fob already used comes first; then, when the fob
// reports an FESN and the folders' names carry FESNs, the folder named for it; otherwise the
// first unused folder in name order. Links are never handed out.
[[nodiscard]] std::expected<std::filesystem::path, std::string> choose_container(const std::filesystem::path& setting,
                                                                               const ContainerFob& fob,
                                                                               const ContainerUses& uses);

}  // namespace vx::station
