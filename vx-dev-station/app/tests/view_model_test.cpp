/*
 * Checks the view models behind the panels by comparing their text, colours and rows with fixed
 * expectations. Each test builds its own input by hand, passes it to the model functions and
 * compares what they return, so the tests share no state and may run in any order. The verdict
 * test leans on two small builders, which make a run summary and wrap a run state in a tab holding
 * a known fob. FrameStats gets made-up time points instead of a real clock, so its result does not
 * depend on how fast the test runs.
 */
#include <gtest/gtest.h>

#include "core/log_view.hpp"
#include "core/frame_stats.hpp"
#include "core/nfc_info_tab.hpp"
#include "core/production_files_tab.hpp"
#include "core/provision_tab.hpp"
#include "core/validate_tab.hpp"
#include "core/verdict.hpp"

namespace vx::app {
namespace {

// The rows are checked by position, so adding or moving a row in key_fob_rows means renumbering
// the indexes here.
TEST(NfcInfoModel, KeyFobGridFormsItsValues) {
  station::KeyFobInfo info;
  info.reader = "PICC 0";
  info.chip_uid = fixtures::chip_uid("045a3c129e6180");
  info.atr = "3b8f8001";
  info.key_version = 0x30;
  info.scp_id = 3;
  info.i_parameter = 0x70;
  info.scp03_status = "Authenticated (local keys)";
  info.authenticated = true;
  const auto rows = key_fob_rows(info);
  // ASSERT rather than EXPECT, because the checks below index up to rows[9] and must not run on a
  // shorter list.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[5], (GridRow{"Key Version:", "0x30", {}}));
  EXPECT_EQ(rows[6].value, "3 (SCP03)");
  EXPECT_EQ(rows[7].value, "0x70");
  EXPECT_EQ(rows[1].value_style.face, Face::Mono);
  EXPECT_EQ(rows[3].value_style, mono(11));
  EXPECT_EQ(rows[9].value_style.colour, colour::kFobFound);

  EXPECT_EQ(scp_id_text(2), "2 (Unknown)");
  // A value below 0x10 keeps its leading zero, so the text has two digits.
  EXPECT_EQ(hex_byte_text(0x0A), "0x0A");
  // Only the status text and the flag change here, so the switch to the caution colour must come
  // from these two.
  info.scp03_status = "Card cryptogram mismatch - keys may be wrong";
  info.authenticated = false;
  EXPECT_EQ(scp03_status_colour(info), colour::kCaution);
}

TEST(LogView, LinesColoursAndCopyText) {
  const std::vector<log::LogEntry> entries = {
      {"07:05:09Z", log::Level::Warn, "vx_dev_station::nfc", "slow"},
      {"07:05:10Z", log::Level::Error, "vx_provision", "failed"},
      {"07:05:11Z", log::Level::Debug, "vx_provision", "detail"},
  };
  EXPECT_EQ(log_line(entries[0]), "[07:05:09Z] WARN slow") << "the target is not shown";
  EXPECT_EQ(log_level_colour(log::Level::Warn), (Rgb{255, 180, 80}));
  EXPECT_EQ(log_level_colour(log::Level::Error), (Rgb{255, 100, 100}));
  EXPECT_EQ(log_level_colour(log::Level::Info), (Rgb{180, 180, 180}));
  EXPECT_EQ(log_level_colour(log::Level::Debug), (Rgb{140, 140, 140}));
  // Lines keep the order of the entries, and each ends in a newline, the last one included; an
  // empty list gives an empty string, not a lone newline.
  EXPECT_EQ(log_copy_text(entries), "[07:05:09Z] WARN slow\n[07:05:10Z] ERROR failed\n[07:05:11Z] DEBUG detail\n");
  EXPECT_EQ(log_copy_text({}), "");
}

}  // namespace
}  // namespace vx::app

namespace vx::app {
namespace {

TEST(FrameStats, SummarisesEachPeriodOnceAndStartsAfresh) {
  using namespace std::chrono_literals;
  FrameStats stats(10s);
  // An hour past the clock's zero. If the period counted from zero instead of from the first
  // frame, this first add would already find ten seconds gone and return a line.
  const auto t0 = FrameStats::Clock::time_point{} + 1h;
  EXPECT_EQ(stats.add(t0, 2ms), std::nullopt);
  EXPECT_EQ(stats.add(t0 + 100ms, 4ms), std::nullopt);
  // The frame that lands exactly on the period's end closes it and is counted in it: 3 frames in
  // 10 s is 0.3/s, the mean is (2 + 4 + 6) / 3 = 4.00 ms and the maximum 6.00 ms.
  const auto line = stats.add(t0 + 10s, 6ms);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "frames: 3 in 10.0 s (0.3/s), frame work mean 4.00 ms, max 6.00 ms");
  EXPECT_EQ(stats.add(t0 + 10s + 100ms, 1ms), std::nullopt) << "a new period began";
}

}  // namespace
}  // namespace vx::app


namespace vx::app {
namespace {

using station::ErrorKind;

provision::ProvisionSummary summary_of(bool success, ErrorKind kind = ErrorKind::None) {
  provision::ProvisionSummary summary;
  summary.success = success;
  summary.error_kind = kind;
  // Only a failure carries an error text; a successful summary keeps its default one.
  if (!success) summary.error = "scp03: card cryptogram verification failed";
  return summary;
}

RunTab run_of(Tab tab, RunState state) {
  RunTab run(tab);
  run.state = std::move(state);
  // The chip UID here is the one the verdict loop expects in every case, so the production and
  // validate tabs below are given the same fob.
  run.fob = {3, fixtures::chip_uid("045a3c129e6180")};
  return run;
}

// Every tab's end in the one band: its word, title and the action the table gives its kind.
TEST(VerdictModel, EachEndReadsAsOneBandWithTheTablesAction) {
  station::ProductionResult keys_differ;
  keys_differ.failed_at = "sleep_mode";
  keys_differ.error = "scp03: card cryptogram verification failed";
  keys_differ.error_kind = ErrorKind::KeysDiffer;
  ProductionTab production;
  production.fob = {3, fixtures::chip_uid("045a3c129e6180")};
  production.state = production_state::Finished{keys_differ};

  station::ValidationResult blank;
  blank.error = "not provisioned: no certificates, no SPID";
  blank.error_kind = ErrorKind::NotProvisioned;
  ValidateTab validate;
  validate.fob = {3, fixtures::chip_uid("045a3c129e6180")};
  validate.state = validate_state::Checked{blank};

  // The run itself succeeded and its error kind stays None; the record error alone must turn the
  // verdict into FAIL with its own title.
  provision::ProvisionSummary unrecorded = summary_of(true);
  unrecorded.record_error = "database or disk is full";

  // The verdict is optional because the verdict functions return nothing for a run that has not
  // ended.
  struct Case {
    std::string name;
    std::optional<Verdict> verdict;
    std::string_view word, title, action;
  };
  const std::vector<Case> cases{
      {"provisioned", run_verdict(run_of(Tab::Provision, run_state::Finished{summary_of(true)})), "PASS",
       "PROVISIONING SUCCEEDED", station::kGoodTray},
      {"re-installed", run_verdict(run_of(Tab::Reinstall, run_state::Finished{summary_of(true)})), "PASS",
       "APPLET RE-INSTALLED", "Applet fresh: provision the fob next"},
      {"keys differ", run_verdict(run_of(Tab::Provision, run_state::Finished{summary_of(false, ErrorKind::KeysDiffer)})),
       "FAIL", "PROVISIONING FAILED", "Set this fob aside: its keys are not this station's"},
      {"no folder", run_verdict(run_of(Tab::Provision, run_state::Failed{std::string(kSelectContainer), ErrorKind::Setup})),
       "FAIL", "PROVISIONING FAILED", station::operator_action(ErrorKind::Setup).action},
      {"not recorded", run_verdict(run_of(Tab::Provision, run_state::Finished{unrecorded})), "FAIL",
       "PROVISIONED, NOT RECORDED", station::operator_action(ErrorKind::NotRecorded).action},
      {"blank fob", validate_verdict(validate), "FAIL", "VALIDATION FAILED", "Provision it first: nothing to validate"},
      {"production keys differ", production_verdict(production), "FAIL", "PROVISIONING FAILED",
       "Set this fob aside: its keys are not this station's"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases fail on the same lines.
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.verdict.has_value());
    EXPECT_EQ(verdict_word(*c.verdict), c.word);
    // The band's fill is derived from the expected word, so word and colour cannot disagree
    // unnoticed.
    EXPECT_EQ(verdict_fill(*c.verdict), c.word == "PASS" ? colour::kPassBand : colour::kFailBand);
    EXPECT_EQ(c.verdict->title, c.title);
    EXPECT_EQ(c.verdict->action, c.action);
    EXPECT_EQ(c.verdict->chip_uid, "045a3c129e6180");
  }
  // The escaped bytes are the em dash in UTF-8. The production reason puts the failed step before
  // the error, while the validation reason below is the error text alone.
  EXPECT_EQ(production_verdict(production)->reason,
            "Failed at: sleep_mode \xE2\x80\x94 scp03: card cryptogram verification failed");
  EXPECT_EQ(validate_verdict(validate)->reason, "not provisioned: no certificates, no SPID");

  // The same result is read twice with the source set: while container_written is false the row
  // reports the container as free, and only the flag makes it show the name.
  keys_differ.source = "0000000003-ae1d";
  EXPECT_EQ(production_rows(keys_differ).back(), (GridRow{"Container written:", "no, still free", {}}))
      << "a container chosen and never written is not the fob's";
  keys_differ.container_written = true;
  EXPECT_EQ(production_rows(keys_differ).back(), (GridRow{"Container:", "0000000003-ae1d", mono()}));

  EXPECT_FALSE(run_verdict(run_of(Tab::Provision, run_state::Running{})).has_value()) << "no verdict while working";
  EXPECT_FALSE(run_verdict(run_of(Tab::Provision, run_state::Idle{})).has_value());
}

}  // namespace
}  // namespace vx::app
