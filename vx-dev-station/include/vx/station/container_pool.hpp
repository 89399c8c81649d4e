// Which container folder a fob gets, and the claim that makes it that fob's alone. The
// setting names one container folder or a folder of them (each named "{FESN}-{SPID}").
//
// A container is what it is, not how it was reached: it is known by its real path (links and
// '..' resolved) and by the SPID hash its name carries, and either match makes it used. It
// belongs to a fob once claimed, right before its data first goes to that fob: a claim file
// beside the containers (container_claim.hpp), which every station sees whatever journal it
// keeps, and a claim in the journal, whose UNIQUE key refuses a second fob even for a copy
// of the folder. The same fob may use its own claim again (a retry, a re-run); no other fob
// ever gets the container. A fob that fails before anything is written leaves it unused.
//
// One pool serves a station's threads; it keeps the folder listing (read again when the
// folder changes) and the claims it has seen, so a fob costs the same in a pool of fifty
// thousand folders as in one of eighty.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vx/base/uid.hpp"
#include "vx/station/operator_action.hpp"

namespace vx::journal {
class Journal;
}

namespace vx::station {

// The FESN a folder's name carries: the part before the first '-', when there is one.
[[nodiscard]] std::optional<std::string> container_fesn(std::string_view folder_name);

// Whether the folder holds a fob's container files itself (else it is taken as a folder of them).
[[nodiscard]] bool is_container_folder(const std::filesystem::path& folder);

struct ContainerFob {
  ChipUid chip_uid;
  std::optional<std::string> fesn;  // as the fob reports it before anything is written
};

struct ChosenContainer {
  std::filesystem::path folder;     // as the setting reaches it: what is read
  std::string name;                 // the folder's name
  std::string spid;                 // the SPID hash its name carries, lower case ("" for none)
  std::filesystem::path real_path;  // links and '..' resolved
};

enum class ClaimRefusal {
  Taken,        // another fob holds the container: choose again
  Unavailable,  // no claim could be taken (a read-only share, the journal): nothing is handed out
};
struct ClaimError {
  ClaimRefusal kind = ClaimRefusal::Unavailable;
  std::string text;
};

class ContainerPool {
 public:
  // `journal` may be null (no journal: the claim files alone); `journal_unavailable` set
  // means the journal could not be opened, and nothing is handed out.
  // `station_id` empty: the journal's station (its host name unless given one), else the host name.
  ContainerPool(std::shared_ptr<journal::Journal> journal, std::string journal_unavailable = {},
                std::string station_id = {});
  ContainerPool(const ContainerPool&) = delete;
  ContainerPool& operator=(const ContainerPool&) = delete;
  ~ContainerPool();

  // The folder for this fob, or why there is none (NoContainer):
  //   "container {name} is for fob {FESN}, this fob is {FESN}"
  //   "container {name} was already written to fob {uid} on {time}"
  //   "no container folder for fob {FESN} in {folder}"
  //   "No unused container folder left in {folder}"
  // Within a folder of them: a container this fob holds comes first; then, when the fob
  // reports an FESN and the folders' names carry FESNs, the folder named for it; otherwise
  // the first unused folder in name order. Links, hidden folders and folders whose name
  // carries no SPID hash are never handed out from a folder of them.
  [[nodiscard]] std::expected<ChosenContainer, std::string> choose(const std::filesystem::path& setting,
                                                                 const ContainerFob& fob);
  // The same, the refusal with its kind: NoContainer as above, Setup for a folder or claim
  // file that cannot be read, JournalUnavailable for a journal that cannot be read.
  [[nodiscard]] std::expected<ChosenContainer, ClassifiedError> choose_classified(const std::filesystem::path& setting,
                                                                                  const ContainerFob& fob);

  // Claims the container for the fob, right before its data first goes to it: the claim file
  // (created, synced), then the journal's claim (one write transaction, which also marks the
  // operation `operation_id` as having written it). Taken: "container {name} was already
  // written to fob {uid} on {time}". Unavailable: "cannot claim container {name}: {reason}".
  [[nodiscard]] std::expected<void, ClaimError> claim(const ChosenContainer& container, const ChipUid& chip_uid,
                                                      std::optional<std::int64_t> operation_id);

  // A container chosen from a folder of them stays this fob's, for the other fobs this pool
  // chooses for (the other readers of this station), until the fob claims it, is refused it,
  // chooses again or is released: two readers never reach for the same container and race
  // for its claim. Other stations are kept apart by the claims alone.
  void release(const ChipUid& chip_uid);

 private:
  struct Listing;
  struct Holder {
    std::string chip_uid, time;
  };
  [[nodiscard]] std::expected<void, std::string> catch_up();
  [[nodiscard]] std::expected<std::optional<Holder>, std::string> holder_of(const ChosenContainer& container);
  void remember(const ChosenContainer& container, Holder holder);
  [[nodiscard]] std::expected<ChosenContainer, ClassifiedError> choose_one(const std::filesystem::path& setting,
                                                                           const ContainerFob& fob);
  [[nodiscard]] std::expected<ChosenContainer, ClassifiedError> choose_within(const std::filesystem::path& setting,
                                                                              const ContainerFob& fob);

  std::shared_ptr<journal::Journal> journal_;
  std::string journal_unavailable_;
  std::string station_id_;
  std::mutex mutex_;
  std::int64_t claims_seen_ = 0;  // the journal's claims read so far
  std::unordered_map<std::string, Holder> by_spid_;
  std::unordered_map<std::string, Holder> by_real_path_;
  std::unordered_map<std::string, std::vector<std::string>> real_paths_by_chip_;
  std::unordered_map<std::string, std::string> reserved_by_real_path_;  // real path: chip UID
  std::unordered_map<std::string, std::string> reserved_by_chip_;       // chip UID: real path
  void reserve(const ChosenContainer& container, const std::string& chip);
  void unreserve(const std::string& chip);
  std::unique_ptr<Listing> listing_;
};

}  // namespace vx::station
