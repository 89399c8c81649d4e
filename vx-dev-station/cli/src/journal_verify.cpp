/*
 * Runs two checks, the journal's own and that of the claim files, and turns their outcome into one
 * report and an exit status. run_journal_verify() drives it: a check that cannot be completed ends
 * the run with a message on err, before anything is written to out. Otherwise verify_report()
 * merges both results into plain data, and one of the two formatters makes the whole output from
 * it as a string.
 */
#include "journal_verify.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vx/cli/cli.hpp"

namespace vx::cli {
namespace {

// Only a count of 1 takes the singular, so zero reads "0 claims".
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

VerifyReport verify_report(std::string journal, const journal::JournalVerification& own,
                           const station::ClaimsVerification& files) {
  VerifyReport report;
  report.journal = std::move(journal);
  report.operations = own.operations;
  report.claims = own.claims;
  report.unlocated_claims = files.unlocated;
  report.claims_folders = files.claims_folders;
  report.claim_files = files.claim_files;
  // The problems are flattened into one list of name and text, so the formatters need not know the
  // two kinds apart.
  for (const auto& problem : own.problems) {
    report.problems.push_back({journal::journal_problem_name(problem.kind), problem.text});
  }
  for (const auto& problem : files.problems) {
    report.problems.push_back({station::claim_problem_name(problem.kind), problem.text});
  }
  return report;
}

std::string format_verify_text(const VerifyReport& report) {
  std::string text;
  for (const auto& problem : report.problems) text += fmt::format("{}: {}\n", problem.check, problem.text);
  const std::string found =
      report.problems.empty() ? "no problems" : plural(report.problems.size(), "problem", "problems");
  // The parenthesis opened here is closed after the optional clause below, giving for example "(12
  // operations, 1 claim, 1 claim file in 1 claims folder)".
  text += fmt::format("journal verify: {} in {} ({}, {}, {} in {}", found, report.journal,
                      plural(report.operations, "operation", "operations"), plural(report.claims, "claim", "claims"),
                      plural(report.claim_files, "claim file", "claim files"),
                      plural(report.claims_folders, "claims folder", "claims folders"));
  if (report.unlocated_claims > 0) {
    text += fmt::format("; {} recorded without a folder, not held against files",
                        plural(report.unlocated_claims, "claim", "claims"));
  }
  text += ")\n";
  return text;
}

std::string format_verify_json(const VerifyReport& report) {
  // Created as an array outright, so that a run without problems prints [] and not null.
  nlohmann::ordered_json problems = nlohmann::ordered_json::array();
  for (const auto& problem : report.problems) {
    problems.push_back({{"check", std::string(problem.check)}, {"text", problem.text}});
  }
  // The ordered type keeps the keys in the order written here.
  const nlohmann::ordered_json object{
      {"journal", report.journal},
      {"clean", report.problems.empty()},
      {"operations", report.operations},
      {"claims", report.claims},
      {"claims_without_folder", report.unlocated_claims},
      {"claims_folders", report.claims_folders},
      {"claim_files", report.claim_files},
      {"problems", std::move(problems)},
  };
  // Paths and names come from disk and need not be UTF-8: replaced, not refused.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int run_journal_verify(const journal::Journal& journal, bool json, std::ostream& out, std::ostream& err) {
  // Returns the status as well, so that a failed check can report and leave in one statement.
  const auto fail = [&](const std::string& text) {
    err << "vx-station-cli: " << text << '\n' << std::flush;
    return kExitFailure;
  };
  auto own = journal.verify();
  if (!own) return fail(own.error());
  auto files = station::verify_claim_files(journal);
  if (!files) return fail(files.error());
  const VerifyReport report = verify_report(journal.path().string(), *own, *files);
  out << (json ? format_verify_json(report) : format_verify_text(report)) << std::flush;
  // Found problems and a check that could not run share this status; only the former leaves a
  // report on out.
  return report.problems.empty() ? kExitSuccess : kExitFailure;
}

}  // namespace vx::cli
