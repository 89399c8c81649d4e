// The claim files against the journal's claims: first each claim's own file, then every other
// file in the claims folders those claims point to.
#include "vx/station/claims_verify.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "vx/base/text.hpp"
#include "vx/journal/verify.hpp"

namespace vx::station {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNoFolder = std::numeric_limits<std::size_t>::max();

// The journal's claim of one SPID, as the second pass needs it.
struct Held {
  std::string chip_uid;
  std::size_t folder = kNoFolder;  // index into Check::folders
};

std::string container_text(std::string_view name, std::string_view spid) {
  return name.empty() ? fmt::format("container with SPID {}", spid) : fmt::format("container {} (SPID {})", name, spid);
}

std::string file_owner_text(const ClaimFile& file) {
  return fmt::format("fob {} (station {}, journal {}, operation {})", file.chip_uid,
                     file.station_id.empty() ? "?" : file.station_id, file.journal.empty() ? "none" : file.journal,
                     file.operation_id);
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return path.lexically_normal();
  fs::path real = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : real;
}

class Check {
 public:
  explicit Check(const journal::Journal& journal) : journal_(journal) {}

  std::expected<ClaimsVerification, std::string> run() {
    // Claims taken while the first pass read the files are read too, so a live line's new
    // claim file finds its journal claim.
    std::int64_t last_seq = 0;
    const auto visit = [&](const journal::ClaimEntry& entry) {
      last_seq = entry.claim.seq;
      own_file(entry);
    };
    auto first = journal::each_claim(journal_.path(), 0, visit);
    if (!first) return std::unexpected(first.error());
    auto later = journal::each_claim(journal_.path(), last_seq, visit);
    if (!later) return std::unexpected(later.error());
    for (std::size_t index = 0; index < folders_.size(); ++index) other_files(index);
    result_.claims_folders = folders_.size();
    return std::move(result_);
  }

 private:
  std::size_t folder_index(const fs::path& folder) {
    const auto [found, fresh] = folder_indexes_.try_emplace(folder.string(), folders_.size());
    if (fresh) folders_.push_back(folder);
    return found->second;
  }

  void problem(ClaimProblemKind kind, std::string text) { result_.problems.push_back({kind, std::move(text)}); }

  // A journal claim and the file at its place.
  void own_file(const journal::ClaimEntry& entry) {
    const journal::ContainerClaim& claim = entry.claim;
    ++result_.claims;
    Held& held = held_[claim.spid];
    held.chip_uid = claim.chip_uid;
    if (claim.real_path.empty()) {
      ++result_.unlocated;
      return;
    }
    const fs::path folder = claims_folder_of(claim.real_path);
    held.folder = folder_index(folder);
    const std::string container = container_text(claim.name, claim.spid);
    const auto file = read_claim_file(folder, claim.spid);
    if (!file) {
      problem(ClaimProblemKind::FileUnreadable, fmt::format("{}: {}", container, file.error()));
      return;
    }
    if (!*file) {
      // A container a journal of before claim files recorded has none: it stays claimed here.
      if (entry.operation_running || claim.from_rows) return;
      problem(ClaimProblemKind::FileMissing,
              fmt::format("{}: the journal's claim for fob {} (operation {}) has no claim file at {}", container,
                          claim.chip_uid, claim.operation_id, (folder / claim.spid).string()));
      return;
    }
    if ((*file)->chip_uid != claim.chip_uid) {
      problem(ClaimProblemKind::TwoFobs,
              fmt::format("{} is in two fobs: the journal's claim names fob {} (operation {}), its claim file {} "
                          "names {}",
                          container, claim.chip_uid, claim.operation_id, (folder / claim.spid).string(),
                          file_owner_text(**file)));
    }
  }

  // The files in one claims folder that no journal claim of this folder accounts for. Their
  // problems come in the order of their texts, whatever order the folder lists its files in.
  void other_files(std::size_t index) {
    const std::size_t first = result_.problems.size();
    list_folder(index);
    std::sort(result_.problems.begin() + static_cast<std::ptrdiff_t>(first), result_.problems.end(),
              [](const ClaimProblem& a, const ClaimProblem& b) { return a.text < b.text; });
  }

  void list_folder(std::size_t index) {
    const fs::path& folder = folders_[index];
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // A folder that is not there: each claim of it was reported without its file already.
    if (error == std::errc::no_such_file_or_directory) return;
    for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
      const std::string name = entries->path().filename().string();
      if (!is_claim_file_name(name)) continue;
      ++result_.claim_files;
      const std::string spid = vx::ascii_lower(name);
      const auto held = held_.find(spid);
      if (held != held_.end() && held->second.folder == index) continue;  // the first pass read it
      const auto file = read_claim_file(folder, spid);
      if (!file) {
        problem(ClaimProblemKind::FileUnreadable, file.error());
        continue;
      }
      if (!*file) continue;  // removed meanwhile
      const ClaimFile& claim = **file;
      const fs::path path = folder / spid;
      if (held != held_.end()) {
        if (claim.chip_uid != held->second.chip_uid) {
          problem(ClaimProblemKind::TwoFobs,
                  fmt::format("{} is in two fobs: the journal's claim names fob {}, the claim file {} names {}",
                              container_text(claim.container, spid), held->second.chip_uid, path.string(),
                              file_owner_text(claim)));
        }
        continue;
      }
      if (!claim_names_journal(claim, journal_.path()) || running(claim.operation_id)) continue;
      problem(ClaimProblemKind::ClaimMissing,
              fmt::format("{}: the claim file {} names this journal and {} but the journal holds no claim of it",
                          container_text(claim.container, spid), path.string(), file_owner_text(claim)));
    }
    if (error) {
      problem(ClaimProblemKind::FolderUnreadable,
              fmt::format("claims folder {} cannot be listed: {}", folder.string(), error.message()));
    }
  }

  bool running(std::int64_t operation_id) const {
    if (operation_id <= 0) return false;
    const auto operation = journal_.get(operation_id);
    return operation && *operation && (**operation).result == journal::Result::Started;
  }

  const journal::Journal& journal_;
  ClaimsVerification result_;
  std::unordered_map<std::string, Held> held_;
  std::vector<fs::path> folders_;
  std::unordered_map<std::string, std::size_t> folder_indexes_;
};

}  // namespace

std::string_view claim_problem_name(ClaimProblemKind kind) {
  switch (kind) {
    case ClaimProblemKind::FileMissing: return "claim-file-missing";
    case ClaimProblemKind::ClaimMissing: return "journal-claim-missing";
    case ClaimProblemKind::TwoFobs: return "two-fobs";
    case ClaimProblemKind::FileUnreadable: return "claim-file-unreadable";
    case ClaimProblemKind::FolderUnreadable: return "claims-folder-unreadable";
  }
  return "";
}

bool claim_names_journal(const ClaimFile& claim, const fs::path& journal) {
  if (claim.journal.empty()) return false;
  std::error_code error;
  const bool same_file = fs::equivalent(claim.journal, journal, error);
  if (!error) return same_file;
  // One of them is not found here (the station's path on another machine, a journal gone).
  return resolved(claim.journal) == resolved(journal);
}

std::expected<ClaimsVerification, std::string> verify_claim_files(const journal::Journal& journal) {
  return Check(journal).run();
}

}  // namespace vx::station
