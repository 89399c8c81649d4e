// `journal verify`'s checks of the journal file alone, for an auditor or a nightly job, each
// through a connection that only reads:
// - SQLite's full integrity check (every page, every index against its table, NOT NULL and
//   UNIQUE) and its foreign key check;
// - every claim that names an operation names one the journal holds;
// - no container went to two fobs by the journal's own records: the claims and the
//   operations that wrote a container (container_written, rows from before claims were kept
//   included) name one chip UID per container. A container is known by the SPID hash its
//   folder's name carries (copies of a folder are one container), else by the folder's path;
//   a key server's container by its UUID.
// The claim files beside the containers are held against these claims by the station's
// claims_verify.hpp; each_claim gives it the claims one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vx/journal/operation.hpp"

namespace vx::journal {

enum class JournalProblemKind : std::uint8_t { Integrity, ForeignKey, ClaimWithoutOperation, TwoFobs };

// "integrity", "foreign-key", "claim-without-operation", "two-fobs".
[[nodiscard]] std::string_view journal_problem_name(JournalProblemKind kind);

struct JournalProblem {
  JournalProblemKind kind = JournalProblemKind::Integrity;
  std::string text;  // one line: what is wrong, naming the rows, containers and fobs
};

struct JournalVerification {
  std::size_t operations = 0;  // rows in the journal
  std::size_t claims = 0;
  std::vector<JournalProblem> problems;  // in the order above; a check that cannot run is an integrity problem
};

// The file must exist and be a journal at the current schema version ("no production journal
// at {path}", "production journal unavailable: ..." otherwise).
[[nodiscard]] std::expected<JournalVerification, std::string> verify_journal(const std::filesystem::path& journal);

// A journal claim as the check of the claim files takes it.
struct ClaimEntry {
  ContainerClaim claim;
  // Its operation is still started: on a live line it may be between its claim file and its
  // journal claim, which a station takes one after the other.
  bool operation_running = false;
};

// The claims taken after `after_seq` (0: all), in the order taken, one at a time; how many.
[[nodiscard]] std::expected<std::size_t, std::string> each_claim(const std::filesystem::path& journal,
                                                                 std::int64_t after_seq,
                                                                 const std::function<void(const ClaimEntry&)>& visit);

}  // namespace vx::journal
