// `journal verify`'s check of the claim files beside the containers against the journal's
// claims (the journal's own checks are in journal/verify.hpp):
// - every claim in the journal has its claim file, claims_folder_of(real_path)/<spid>,
//   naming the same fob;
// - every claim file in those claims folders that names this journal has its claim there;
// - a claim file in those folders for a SPID the journal claims, naming another fob (a copy
//   of the container claimed from another pool, whatever journal that station keeps), is a
//   container in two fobs;
// - a claim file that cannot be read, or a claims folder that cannot be listed, is a problem
//   of its own: it keeps its container from every fob.
//
// A claim file names this journal when its "journal" field is this journal's file: the same
// file (device and inode) or, where either is not found here, the same path once links and
// '..' are resolved. The station id is not the rule: one host may keep two journals (a trial
// beside production), and host names repeat from line to line.
// A claim of an operation still running is not faulted for its missing other half: a
// station takes the claim file and the journal's claim one after the other. Nor is a claim
// taken from the rows of a journal kept before claim files were. A claim recorded
// without its folder's path has no place beside any container: it is counted, not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vx/station/container_claim.hpp"
#include "vx/journal/journal.hpp"

namespace vx::station {

enum class ClaimProblemKind : std::uint8_t { FileMissing, ClaimMissing, TwoFobs, FileUnreadable, FolderUnreadable };

// "claim-file-missing", "journal-claim-missing", "two-fobs", "claim-file-unreadable",
// "claims-folder-unreadable".
[[nodiscard]] std::string_view claim_problem_name(ClaimProblemKind kind);

struct ClaimProblem {
  ClaimProblemKind kind = ClaimProblemKind::FileMissing;
  std::string text;  // one line, naming the container, the fobs and the file
};

struct ClaimsVerification {
  std::size_t claims = 0;          // the journal's claims
  std::size_t unlocated = 0;       // of them, recorded without their folder's path
  std::size_t claims_folders = 0;  // the folders their claim files are in
  std::size_t claim_files = 0;     // the claim files found there
  std::vector<ClaimProblem> problems;
};

[[nodiscard]] bool claim_names_journal(const ClaimFile& claim, const std::filesystem::path& journal);

// Reads the claims of `journal` (opened read-only will do) and the claims folders they point
// to. The error says why the journal could not be read.
[[nodiscard]] std::expected<ClaimsVerification, std::string> verify_claim_files(const journal::Journal& journal);

}  // namespace vx::station
