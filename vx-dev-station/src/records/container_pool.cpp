#include "vx/station/container_pool.hpp"

#include <algorithm>
#include <climits>
#include <system_error>
#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vx/base/host_name.hpp"
#include "vx/base/log.hpp"
#include "vx/base/text.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/time_text.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/source/container_parsers.hpp"
#include "vx/station/container_claim.hpp"

namespace vx::station {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "vx_dev_station::container_pool";

std::string spid_of(std::string_view name) {
  auto spid = source::spid_hash_from_name(name);
  return spid ? ascii_lower(*spid) : std::string();
}

std::string name_of(const fs::path& folder) { return source::folder_name(folder).value_or(folder.string()); }

std::unexpected<ClassifiedError> refused(ErrorKind kind, std::string text) {
  return std::unexpected(ClassifiedError{kind, std::move(text)});
}

std::string already_written(std::string_view name, std::string_view chip_uid, std::string_view time) {
  return fmt::format("container {} was already written to fob {} on {}", name, chip_uid, time);
}

// What identifies a folder's listing: when any of it changes, entries came or went.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const FolderStamp& other) const {
    return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

std::optional<FolderStamp> stamp_of(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return FolderStamp{info.st_dev, info.st_ino, info.st_mtim};
}

}  // namespace

// A folder of containers as last listed: the candidates in name order, by FESN, and where the
// first one not known to be used lies.
struct ContainerPool::Listing {
  fs::path real_root;
  FolderStamp stamp;
  std::vector<std::string> names;  // sorted; only real folders whose names carry a SPID hash
  std::vector<std::string> spids;  // of each name, lower case
  std::unordered_map<std::string, std::vector<std::size_t>> by_fesn;
  bool names_carry_fesns = false;
  std::size_t first_maybe_unused = 0;
  // The claim files there were when the folder was listed: passed over in the search for an
  // unused one without reading them (a pool another station has mostly used costs one
  // listing, not a read per claim). Later claims are read as they are met.
  std::unordered_set<std::string> claimed_when_listed;
};

std::optional<std::string> container_fesn(std::string_view folder_name) {
  const auto dash = folder_name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::string(folder_name.substr(0, dash));
}

bool is_container_folder(const fs::path& folder) {
  std::error_code error;
  for (const std::string_view file : {source::kIrkFile, source::kPrivateKeyFile, source::kDeviceCertFile}) {
    if (fs::exists(folder / file, error)) return true;
  }
  return false;
}

ContainerPool::ContainerPool(std::shared_ptr<journal::Journal> journal, std::string journal_unavailable,
                             std::string station_id)
    : journal_(std::move(journal)),
      journal_unavailable_(std::move(journal_unavailable)),
      station_id_(!station_id.empty() ? std::move(station_id) : journal_ ? journal_->station_id() : host_name()) {}

ContainerPool::~ContainerPool() = default;

std::expected<void, std::string> ContainerPool::catch_up() {
  if (!journal_unavailable_.empty()) return std::unexpected(journal_unavailable_);
  if (!journal_) return {};
  // Only the claims taken since the last look: other stations sharing the journal add theirs.
  auto claims = journal_->claims_after(claims_seen_);
  if (!claims) return std::unexpected(claims.error());
  for (auto& claim : *claims) {
    claims_seen_ = std::max(claims_seen_, claim.seq);
    Holder holder{claim.chip_uid, claim.claimed_at};
    by_spid_.insert_or_assign(claim.spid, holder);
    if (!claim.real_path.empty()) {
      by_real_path_.insert_or_assign(claim.real_path, holder);
      real_paths_by_chip_[claim.chip_uid].push_back(claim.real_path);
    }
  }
  return {};
}

void ContainerPool::remember(const ChosenContainer& container, Holder holder) {
  if (!container.spid.empty()) by_spid_.insert_or_assign(container.spid, holder);
  const std::string real = container.real_path.string();
  if (by_real_path_.insert_or_assign(real, holder).second) real_paths_by_chip_[holder.chip_uid].push_back(real);
}

std::expected<std::optional<ContainerPool::Holder>, std::string> ContainerPool::holder_of(
    const ChosenContainer& container) {
  if (const auto known = by_real_path_.find(container.real_path.string()); known != by_real_path_.end()) {
    return std::optional<Holder>(known->second);
  }
  if (container.spid.empty()) return std::optional<Holder>{};
  if (const auto known = by_spid_.find(container.spid); known != by_spid_.end()) {
    return std::optional<Holder>(known->second);
  }
  // Claims of stations that keep other journals are the files beside the containers.
  auto file = read_claim_file(claims_folder_of(container.real_path), container.spid);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::optional<Holder>{};
  Holder holder{(*file)->chip_uid, (*file)->claimed_at};
  remember(container, holder);
  return std::optional<Holder>(std::move(holder));
}

std::expected<ChosenContainer, std::string> ContainerPool::choose(const fs::path& setting, const ContainerFob& fob) {
  auto chosen = choose_classified(setting, fob);
  if (!chosen) return std::unexpected(std::move(chosen.error().text));
  return std::move(*chosen);
}

std::expected<ChosenContainer, ClassifiedError> ContainerPool::choose_classified(const fs::path& setting,
                                                                                 const ContainerFob& fob) {
  const std::lock_guard lock(mutex_);
  if (auto caught_up = catch_up(); !caught_up) return refused(ErrorKind::JournalUnavailable, caught_up.error());
  if (is_container_folder(setting)) return choose_one(setting, fob);
  return choose_within(setting, fob);
}

std::expected<ChosenContainer, ClassifiedError> ContainerPool::choose_one(const fs::path& setting,
                                                                          const ContainerFob& fob) {
  ChosenContainer container;
  container.folder = setting;
  container.name = name_of(setting);
  container.spid = spid_of(container.name);
  std::error_code error;
  container.real_path = fs::canonical(setting, error);
  if (error) {
    return refused(ErrorKind::Setup, fmt::format("container folder {}: {}", setting.string(), error.message()));
  }
  const auto folder_fesn = container_fesn(container.name);
  if (fob.fesn && folder_fesn && *folder_fesn != *fob.fesn) {
    return refused(ErrorKind::NoContainer,
                   fmt::format("container {} is for fob {}, this fob is {}", container.name, *folder_fesn, *fob.fesn));
  }
  auto holder = holder_of(container);
  if (!holder) return refused(ErrorKind::Setup, holder.error());
  if (*holder && (*holder)->chip_uid != fob.chip_uid.hex()) {
    return refused(ErrorKind::NoContainer, already_written(container.name, (*holder)->chip_uid, (*holder)->time));
  }
  return container;
}

std::expected<ChosenContainer, ClassifiedError> ContainerPool::choose_within(const fs::path& setting,
                                                                             const ContainerFob& fob) {
  std::error_code error;
  const fs::path root = fs::canonical(setting, error);
  const auto stamp = error ? std::nullopt : stamp_of(root);
  if (error || !stamp) {
    return refused(ErrorKind::Setup,
                   fmt::format("container folders: {}: {}", setting.string(),
                               (error ? error : std::make_error_code(std::errc::no_such_file_or_directory)).message()));
  }
  if (!listing_ || listing_->real_root != root || !(listing_->stamp == *stamp)) {
    auto listing = std::make_unique<Listing>();
    listing->real_root = root;
    listing->stamp = *stamp;
    fs::directory_iterator entries(root, error);
    if (error) {
      return refused(ErrorKind::Setup, fmt::format("container folders: {}: {}", setting.string(), error.message()));
    }
    for (const auto& entry : entries) {
      std::error_code kind_error;
      // A link could point anywhere: only real folders of the pool are handed out.
      if (!entry.is_directory(kind_error) || entry.is_symlink(kind_error)) continue;
      std::string name = entry.path().filename().string();
      if (name.starts_with('.') || spid_of(name).empty()) continue;
      listing->names.push_back(std::move(name));
    }
    std::sort(listing->names.begin(), listing->names.end());
    listing->spids.reserve(listing->names.size());
    for (const auto& name : listing->names) listing->spids.push_back(spid_of(name));
    for (fs::directory_iterator claim(root / kClaimsFolderName, error), end; !error && claim != end;
         claim.increment(error)) {
      listing->claimed_when_listed.insert(claim->path().filename().string());
    }
    error.clear();
    for (std::size_t i = 0; i < listing->names.size(); ++i) {
      if (auto fesn = container_fesn(listing->names[i])) {
        listing->names_carry_fesns = true;
        listing->by_fesn[*fesn].push_back(i);
      }
    }
    log::debug(kLog, "{} container folders in {}", listing->names.size(), root.string());
    listing_ = std::move(listing);
  }
  Listing& listing = *listing_;
  const auto candidate = [&](std::size_t index) {
    ChosenContainer container;
    container.name = listing.names[index];
    container.folder = setting / container.name;
    container.spid = listing.spids[index];
    container.real_path = root / container.name;
    return container;
  };
  const std::string& chip = fob.chip_uid.hex();

  // A container this fob holds already, from an earlier try.
  if (const auto own = real_paths_by_chip_.find(chip); own != real_paths_by_chip_.end()) {
    for (const std::string& real : own->second) {
      const fs::path path(real);
      if (path.parent_path() != root) continue;
      const std::string name = path.filename().string();
      if (std::binary_search(listing.names.begin(), listing.names.end(), name)) {
        return candidate(static_cast<std::size_t>(
            std::lower_bound(listing.names.begin(), listing.names.end(), name) - listing.names.begin()));
      }
    }
  }

  if (fob.fesn && listing.names_carry_fesns) {
    const auto named = listing.by_fesn.find(*fob.fesn);
    if (named == listing.by_fesn.end()) {
      return refused(ErrorKind::NoContainer,
                     fmt::format("no container folder for fob {} in {}", *fob.fesn, setting.string()));
    }
    ChosenContainer container = candidate(named->second.front());
    auto holder = holder_of(container);
    if (!holder) return refused(ErrorKind::Setup, holder.error());
    if (*holder && (*holder)->chip_uid != chip) {
      return refused(ErrorKind::NoContainer, already_written(container.name, (*holder)->chip_uid, (*holder)->time));
    }
    return container;
  }

  // The first unused one in name order; the ones before it stay used, so the next fob starts there.
  for (std::size_t index = listing.first_maybe_unused; index < listing.names.size(); ++index) {
    const std::string& spid = listing.spids[index];
    if (listing.claimed_when_listed.contains(spid) && !by_spid_.contains(spid)) {
      if (index == listing.first_maybe_unused) ++listing.first_maybe_unused;
      continue;
    }
    ChosenContainer container = candidate(index);
    auto holder = holder_of(container);
    if (!holder) {
      // A claim file that cannot be read still keeps its container from every fob; the
      // search goes on with the next one (`journal verify` names the file).
      log::warn(kLog, "container {} passed over: {}", container.name, holder.error());
      if (index == listing.first_maybe_unused) ++listing.first_maybe_unused;
      continue;
    }
    if (!*holder || (*holder)->chip_uid == chip) {
      // Another fob of this station chose it and has not claimed it yet: the next one.
      const auto reserved = reserved_by_real_path_.find(container.real_path.string());
      if (reserved != reserved_by_real_path_.end() && reserved->second != chip) continue;
      if (!chip.empty()) reserve(container, chip);  // a look ahead (no fob) holds nothing
      return container;
    }
    if (index == listing.first_maybe_unused) ++listing.first_maybe_unused;
  }
  return refused(ErrorKind::NoContainer, fmt::format("No unused container folder left in {}", setting.string()));
}

void ContainerPool::reserve(const ChosenContainer& container, const std::string& chip) {
  unreserve(chip);
  const std::string real = container.real_path.string();
  reserved_by_real_path_[real] = chip;
  reserved_by_chip_[chip] = real;
}

void ContainerPool::unreserve(const std::string& chip) {
  const auto held = reserved_by_chip_.find(chip);
  if (held == reserved_by_chip_.end()) return;
  reserved_by_real_path_.erase(held->second);
  reserved_by_chip_.erase(held);
}

void ContainerPool::release(const ChipUid& chip_uid) {
  const std::lock_guard lock(mutex_);
  unreserve(chip_uid.hex());
}

std::expected<void, ClaimError> ContainerPool::claim(const ChosenContainer& container, const ChipUid& chip_uid,
                                                     std::optional<std::int64_t> operation_id) {
  const auto unavailable = [&](std::string_view reason) {
    return std::unexpected(ClaimError{ClaimRefusal::Unavailable,
                                      fmt::format("cannot claim container {}: {}", container.name, reason)});
  };
  if (container.spid.empty()) return unavailable("its name carries no SPID hash");
  const std::lock_guard lock(mutex_);
  const std::string& chip = chip_uid.hex();
  // Claimed or refused, the choice is settled: it keeps no other fob of this station away.
  unreserve(chip);
  if (!journal_unavailable_.empty()) return unavailable(journal_unavailable_);
  const std::string now = journal::format_utc(std::chrono::system_clock::now());
  ClaimFile file;
  file.spid = container.spid;
  file.container = container.name;
  file.chip_uid = chip;
  file.station_id = station_id_;
  // Absolute: `journal verify` of that journal finds its claims by it, from any folder.
  file.journal = journal_ ? std::filesystem::absolute(journal_->path()).string() : std::string();
  file.operation_id = operation_id.value_or(0);
  file.claimed_at = now;
  const fs::path claims = claims_folder_of(container.real_path);
  auto taken = take_claim_file(claims, file);
  if (!taken) {
    return unavailable(fmt::format("{}; a container is handed out only once its claim is written in {}",
                                   taken.error(), claims.string()));
  }
  if (taken->holder) {
    remember(container, Holder{taken->holder->chip_uid, taken->holder->claimed_at});
    return std::unexpected(ClaimError{
        ClaimRefusal::Taken, already_written(container.name, taken->holder->chip_uid, taken->holder->claimed_at)});
  }
  if (journal_) {
    journal::ClaimRequest request;
    request.operation_id = operation_id.value_or(0);
    request.spid = container.spid;
    request.name = container.name;
    request.real_path = container.real_path.string();
    request.chip_uid = chip_uid;
    auto held = journal_->claim_container(request);
    const auto withdraw = [&] {
      // The file made a moment ago claims nothing the journal agrees with.
      std::error_code ignored;
      if (taken->created) fs::remove(claims / container.spid, ignored);
    };
    if (!held) {
      withdraw();
      return unavailable(held.error());
    }
    if (*held) {
      withdraw();
      remember(container, Holder{(*held)->chip_uid, (*held)->claimed_at});
      return std::unexpected(
          ClaimError{ClaimRefusal::Taken, already_written(container.name, (*held)->chip_uid, (*held)->claimed_at)});
    }
  }
  remember(container, Holder{chip, now});
  log::info(kLog, "container {} claimed for fob {}", container.name, chip);
  return {};
}

}  // namespace vx::station
