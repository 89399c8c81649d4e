// A container's claim beside the containers: one file per container in the ".claims" folder
// of the folder that holds the container folders, named by the SPID hash the container
// carries (lower case), created with O_EXCL and synced with its folder right before the
// container's data first goes to a fob. Whoever creates it first holds the container, on any
// station and whatever journal it keeps; the file names the fob, the station, its journal
// row and the time. The container folders themselves are never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::station {

inline constexpr std::string_view kClaimsFolderName = ".claims";

struct ClaimFile {
  std::string spid{};        // lower case: the file's name
  std::string container{};   // the container folder's name
  std::string chip_uid{};    // the fob that holds it
  std::string station_id{};  // the station that claimed it
  std::string journal{};     // that station's journal ("" without one)
  std::int64_t operation_id = 0;  // its row there (0 without one)
  std::string claimed_at{};  // ISO-8601 UTC
  bool operator==(const ClaimFile&) const = default;
};

// Whether `name` can be a claim file's: a SPID hash alone (ASCII letters and digits, no path).
[[nodiscard]] bool is_claim_file_name(std::string_view name);

// The claims folder for a container folder: ".claims" in the folder that holds it.
[[nodiscard]] std::filesystem::path claims_folder_of(const std::filesystem::path& container_folder);

// The file's text (JSON, one object) and back; the error names what is missing.
[[nodiscard]] std::string format_claim_file(const ClaimFile& claim);
[[nodiscard]] std::expected<ClaimFile, std::string> parse_claim_file(std::string_view text);

struct ClaimTaken {
  std::optional<ClaimFile> holder;  // another fob's claim: the container is not this fob's
  bool created = false;             // this call made the file (else it was the fob's own already)
};

// Takes the claim: the fob of `claim` holds the container when no holder comes back (claimed
// now, or its own claim from before). The error says why no claim could be written (a
// read-only share: nothing may be handed out then).
[[nodiscard]] std::expected<ClaimTaken, std::string> take_claim_file(const std::filesystem::path& claims_folder,
                                                                     const ClaimFile& claim);

// The claim of the container with this SPID, when there is one.
[[nodiscard]] std::expected<std::optional<ClaimFile>, std::string> read_claim_file(
    const std::filesystem::path& claims_folder, std::string_view spid);

}  // namespace vx::station
