/*
 * Turns each card tab's state into the one Verdict the band shows. Every function first looks for
 * a reason to fail, returns nothing while there is no result, and reports a plain pass only when
 * the run succeeded; for the three provisioning verdicts the journal must have taken the record as
 * well. The shared helpers pass and fail fill in the operator's next action, which for a failure
 * follows from its error kind.
 */
#include "core/verdict.hpp"

#include <fmt/format.h>

#include "core/production_files_tab.hpp"
#include "core/production_ulvo_tab.hpp"
#include "core/provision_tab.hpp"
#include "core/validate_tab.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/station/operator_action.hpp"

namespace vx::app {
namespace {

using station::ErrorKind;

// A re-installed fob is not done: it is ready for provisioning.
constexpr std::string_view kReinstalled = "Applet fresh: provision the fob next";

std::string_view action_for(ErrorKind kind) { return station::operator_action(kind).action; }

Verdict pass(std::string title, std::string chip_uid, std::string_view action = station::kGoodTray) {
  return {.pass = true,
          .title = std::move(title),
          .chip_uid = std::move(chip_uid),
          .action = std::string(action),
          .reason = {}};
}

Verdict fail(std::string title, std::string chip_uid, std::string reason, ErrorKind kind) {
  // A failure that carries no kind is treated as Internal, so the operator still gets an action
  // for it.
  const std::string_view action = action_for(kind == ErrorKind::None ? ErrorKind::Internal : kind);
  return {.pass = false,
          .title = std::move(title),
          .chip_uid = std::move(chip_uid),
          .action = std::string(action),
          .reason = std::move(reason)};
}

// A good fob whose record the journal could not take: no plain pass.
Verdict not_recorded(std::string chip_uid, std::string_view reason) {
  // This goes through fail, so the band reads FAIL although the fob itself was provisioned; the
  // kind NotRecorded picks the action.
  return fail("PROVISIONED, NOT RECORDED", std::move(chip_uid), station::record_verdict_text(reason),
              ErrorKind::NotRecorded);
}

}  // namespace

std::string_view verdict_word(const Verdict& verdict) { return verdict.pass ? "PASS" : "FAIL"; }

Rgb verdict_fill(const Verdict& verdict) { return verdict.pass ? colour::kPassBand : colour::kFailBand; }

std::optional<Verdict> run_verdict(const RunTab& run) {
  const bool reinstall = run.tab == Tab::Reinstall;
  const std::string failed_title = reinstall ? "RE-INSTALL FAILED" : "PROVISIONING FAILED";
  if (const auto* failed = std::get_if<run_state::Failed>(&run.state)) {
    return fail(failed_title, run.fob.chip_uid.hex(), failed->text, failed->kind);
  }
  const auto* finished = std::get_if<run_state::Finished>(&run.state);
  if (!finished) return std::nullopt;
  const auto& summary = finished->summary;
  // The UID noted by the tab wins; the summary's is used only when the tab has none.
  const std::string& uid = run.fob.chip_uid.empty() ? summary.fob_uid : run.fob.chip_uid.hex();
  if (!summary.success) {
    return fail(failed_title, uid, summary.error.value_or("the run did not succeed"), summary.error_kind);
  }
  // Looked at only after success: a run that failed keeps its own reason, even when its record
  // failed too.
  if (summary.record_error) return not_recorded(uid, *summary.record_error);
  return reinstall ? pass("APPLET RE-INSTALLED", uid, kReinstalled) : pass("PROVISIONING SUCCEEDED", uid);
}

std::optional<Verdict> validate_verdict(const ValidateTab& tab) {
  const station::ValidationResult* result = tab.result();
  if (!result) return std::nullopt;
  const std::string& uid = tab.fob.chip_uid.empty() ? result->uid : tab.fob.chip_uid.hex();
  if (result->passed) return pass("VALIDATION PASSED", uid);
  return fail("VALIDATION FAILED", uid, result->error.value_or("a check did not pass"), result->error_kind);
}

std::optional<Verdict> production_verdict(const ProductionTab& tab) {
  // Comes before the result, so while this holds the removal is what the operator reads, whatever
  // the worker reported.
  if (tab.card_removed()) {
    return fail("CARD REMOVED DURING PROCESSING", tab.fob.chip_uid.hex(),
                "The fob was removed before the process completed.", ErrorKind::FobLifted);
  }
  const station::ProductionResult* result = tab.result();
  if (!result) return std::nullopt;
  if (result->success && result->record_error) return not_recorded(tab.fob.chip_uid.hex(), *result->record_error);
  if (result->success) return pass("PROVISIONED SUCCESSFULLY", tab.fob.chip_uid.hex());
  std::string reason = result->error.value_or("the run did not succeed");
  // With failed_at "scp03" and no error text, the reason reads "Failed at: scp03 — the run did not
  // succeed"; with failed_at empty, the reason stands alone.
  if (!result->failed_at.empty()) reason = fmt::format("Failed at: {} \xE2\x80\x94 {}", result->failed_at, reason);
  return fail("PROVISIONING FAILED", tab.fob.chip_uid.hex(), std::move(reason), result->error_kind);
}

std::optional<Verdict> ulvo_verdict(const UlvoTab& tab) {
  // A failure set on the tab itself outranks any outcome, and its text is shown without a "Failed
  // at" stage.
  if (tab.failure) return fail("PROVISIONING FAILED", tab.chip_uid.hex(), *tab.failure, tab.failure_kind);
  if (!tab.outcome) return std::nullopt;
  const auto& summary = *tab.outcome;
  if (!summary.success) {
    return fail("PROVISIONING FAILED", tab.chip_uid.hex(),
                fmt::format("Failed at: {} \xE2\x80\x94 {}", summary.stage_name, summary.error.value_or("?")),
                summary.error_kind);
  }
  if (summary.record_error) return not_recorded(tab.chip_uid.hex(), *summary.record_error);
  return pass("PROVISIONED SUCCESSFULLY", tab.chip_uid.hex());
}

}  // namespace vx::app
