// `journal verify`: the journal's own checks and the check of the claim files beside the
// containers, composed into one report: a line per problem and a summary, or one JSON object.
// The exit status is 0 when nothing was found, 1 when anything was (or the journal could not
// be read).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vx/station/claims_verify.hpp"
#include "vx/journal/journal.hpp"
#include "vx/journal/verify.hpp"

namespace vx::cli {

struct VerifyReport {
  std::string journal;  // the file's path as given
  std::size_t operations = 0, claims = 0, unlocated_claims = 0, claims_folders = 0, claim_files = 0;
  struct Problem {
    std::string_view check;  // the problem's kind, as journal_problem_name / claim_problem_name give it
    std::string text;
  };
  std::vector<Problem> problems;  // the journal's first, then the claim files'
};

[[nodiscard]] VerifyReport verify_report(std::string journal, const journal::JournalVerification& own,
                                         const station::ClaimsVerification& files);

// "{check}: {text}" per problem, then "journal verify: ..." with the counts.
[[nodiscard]] std::string format_verify_text(const VerifyReport& report);
// One compact object: journal, clean, the counts, problems [{check, text}].
[[nodiscard]] std::string format_verify_json(const VerifyReport& report);

[[nodiscard]] int run_journal_verify(const journal::Journal& journal, bool json, std::ostream& out,
                                     std::ostream& err);

}  // namespace vx::cli
