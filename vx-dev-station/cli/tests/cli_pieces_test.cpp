// The pieces of vx-station-cli that need no card: progress lines,
// the two output forms of an outcome and the log filter choice.
#include <gtest/gtest.h>

#include <fstream>

#include <vx/fixtures/temp_dir.hpp>

#include "vx/base/log.hpp"
#include "vx/cli/card_wait.hpp"
#include "vx/cli/cli_logging.hpp"
#include "vx/cli/outcome.hpp"
#include "vx/cli/progress_line.hpp"
#include "vx/cli/result_records.hpp"

namespace vx::cli {
namespace {

namespace fs = std::filesystem;

// --reader takes a name, its number in the readers list, or a part of one name only.
TEST(ReaderMatch, NameNumberOrAUniquePart) {
  // The order of this list counts, because a number given to --reader is a 1-based index into it.
  // "PICC" stands in two of the names and "SAM" in one, which is what makes one part ambiguous
  // below and the other unique.
  const std::vector<std::string> listed{"ACS ACR1252 Dual Reader PICC 00 00", "ACS ACR1252 Dual Reader SAM 00 01",
                                        "VX Virtual PICC 01 00"};
  struct Case {
    std::optional<std::string> named;
    std::optional<std::string> found;
    WaitEnd end;  // when nothing is found
  };
  // A number is taken as a number before it is tried as a part of a name: "1" occurs inside
  // several names, yet it picks listed[0]. "0" occurs in all three names but still ends in
  // NoReader, so a number outside 1 to 3 does not fall back to a search by part. "sam" finding the
  // SAM slot shows that the search ignores case.
  const Case cases[] = {
      {std::nullopt, listed[0], {}},  // the choice rule: the first PICC slot
      {listed[1], listed[1], {}},
      {"3", listed[2], {}},
      {"1", listed[0], {}},
      {"sam", listed[1], {}},
      {"virtual picc", listed[2], {}},
      {"PICC", std::nullopt, WaitEnd::Ambiguous},
      {"4", std::nullopt, WaitEnd::NoReader},
      {"0", std::nullopt, WaitEnd::NoReader},
      {"Omnikey", std::nullopt, WaitEnd::NoReader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named.value_or("(none)"));
    const auto matched = match_reader(listed, c.named);
    if (c.found) {
      // The error carries two things: a text for the operator, printed here when a match was
      // expected, and the WaitEnd value that the other branch compares.
      ASSERT_TRUE(matched.has_value()) << matched.error().error.text;
      EXPECT_EQ(*matched, *c.found);
    } else {
      ASSERT_FALSE(matched.has_value()) << *matched;
      EXPECT_EQ(matched.error().end, c.end);
    }
  }
  // With an empty list even the choice rule has nothing to pick, so leaving --reader out ends in
  // NoReader as well.
  EXPECT_EQ(match_reader({}, std::nullopt).error().end, WaitEnd::NoReader);
}

TEST(ProgressLine, StepStatusAndDetail) {
  struct Case {
    const char* command;
    const char* step;
    const char* status;
    const char* detail;
    const char* line;
  };
  // The detail decides how the line ends. One in parentheses follows the status after a single
  // space, other text is joined with " - ", a trailing newline is dropped so the result stays one
  // line, and a detail of blanks alone adds nothing, not even the dash.
  const Case cases[] = {
      {"production", "Provisioning", "started", " (attempt 1/3)", "[production] Provisioning: started (attempt 1/3)"},
      {"production", "Card detected", "done", "Card UID: 04a1", "[production] Card detected: done - Card UID: 04a1"},
      {"validate", "Validate", "done", "all checks passed\n", "[validate] Validate: done - all checks passed"},
      {"reinstall", "Install applet instance", "started", "", "[reinstall] Install applet instance: started"},
      {"reinstall", "Delete applet instance", "done", "  ", "[reinstall] Delete applet instance: done"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line(c.command, c.step, c.status, c.detail), c.line);
  // status_word takes both the step and the stage enum; a stage in progress reads "started", the
  // same word the step lines use.
  EXPECT_EQ(status_word(station::StepStatus::Failed), "failed");
  EXPECT_EQ(status_word(station::StageStatus::InProgress), "started");
}

// Each field is given once with a JSON key and a text label, and the two renderers differ in what
// they keep. An unknown value, the FESN here, is null in JSON but has no text line; the audit
// record goes to JSON alone, and the note to text alone.
TEST(Outcome, OneRecordTwoForms) {
  OutcomeBuilder builder("provision", false);
  builder.text("uid", "UID", "04a1b2")
      .text("fesn", "FESN", known(""))
      .text("error", "error", "card removed")
      .flag("signature_valid", "signature valid", false)
      .number("apdu_count", "APDUs", 24)
      .json("audit_record", nlohmann::ordered_json::parse(R"({"overall_result":"Failure"})"))
      .line("note", "text only");
  // build() is called on an rvalue, so the builder counts as used up and must not be touched
  // afterwards.
  const Outcome outcome = std::move(builder).build();
  EXPECT_FALSE(outcome.success);
  // The comparison is on the exact string, so key order is part of the contract: command and
  // success come first, then the fields in the order they were added.
  EXPECT_EQ(render_json(outcome),
            R"({"command":"provision","success":false,"uid":"04a1b2","fesn":null,"error":"card removed",)"
            R"("signature_valid":false,"apdu_count":24,"audit_record":{"overall_result":"Failure"}})");
  // Values start in one column, two spaces past the longest label shown, "signature valid". A
  // false flag reads "no" here and false in JSON.
  EXPECT_EQ(render_text(outcome),
            "provision: FAILED\n"
            "  UID              04a1b2\n"
            "  error            card removed\n"
            "  signature valid  no\n"
            "  APDUs            24\n"
            "  note             text only\n");
}

// The byte 0xff can't occur in valid UTF-8, and nlohmann's default dump throws on such input. The
// record must still come out, with the bad byte replaced by U+FFFD, which is ef bf bd in UTF-8.
TEST(Outcome, JsonNeverThrowsOnBytesThatAreNotText) {
  OutcomeBuilder builder("identify", true);
  builder.text("error", "error", std::string("bad \xff byte"));
  const std::string line = render_json(std::move(builder).build());
  EXPECT_NE(line.find("bad \xef\xbf\xbd byte"), std::string::npos) << line;
  // One record has to be one line, since a reader of the JSON output splits it at newlines.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// A provisioned fob whose verdict the journal could not take is a failed operation (exit
// status 1), and its record says why.
TEST(SummaryRecord, AVerdictMissingFromTheJournalIsNoSuccess) {
  struct Case {
    const char* name;
    bool success;
    std::optional<std::string> record_error;
    bool recorded_success;
    // A null here still means the key is in the record: the const operator[] used below requires
    // the key to exist.
    nlohmann::ordered_json record_error_field;
  };
  // Success needs both halves: the second case has a good fob and a record error, so true becomes
  // false and the error text gains the "provisioned, but" prefix. In the third the fob itself
  // failed and was recorded, so record_error stays null.
  const Case cases[] = {
      {"recorded", true, std::nullopt, true, nullptr},
      {"provisioned, not recorded", true, "production journal unavailable: database or disk is full", false,
       "provisioned, but the journal could not record it: production journal unavailable: database or disk is full"},
      {"failed, recorded", false, std::nullopt, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provision::ProvisionSummary summary;
    summary.success = c.success;
    summary.record_error = c.record_error;
    const Outcome outcome = summary_outcome(RecordContext{Command::Ulvo, "PICC 0", std::nullopt, 0, true}, summary);
    EXPECT_EQ(outcome.success, c.recorded_success);
    EXPECT_EQ(outcome.record["success"], c.recorded_success);
    EXPECT_EQ(outcome.record["record_error"], c.record_error_field);
    // The text form has a journal line exactly when there is a record error; a recorded verdict
    // gets none.
    const bool line_shown = render_text(outcome).find("  journal ") != std::string::npos;
    EXPECT_EQ(line_shown, c.record_error.has_value()) << render_text(outcome);
  }
}

// Every fob command's record says what the operator does with the fob: the kind's stable name
// ("error_kind", null for a good fob) and its action, in the JSON and as a text line.
TEST(FobRecords, NameTheOperatorsAction) {
  using station::ErrorKind;
  const RecordContext production{Command::Production, "PICC 0", std::nullopt, 3, false};
  const RecordContext provision{Command::Provision, "PICC 0", std::nullopt, 0, false};
  const RecordContext reinstall{Command::Reinstall, "PICC 0", std::nullopt, 0, false};
  const RecordContext validate{Command::Validate, "PICC 0", std::nullopt, 0, false};
  // The error text is set on failure only. A NotRecorded result is therefore a success that
  // carries a record_error, the one mix of the two used below.
  const auto produced = [](bool success, ErrorKind kind, std::optional<std::string> record_error = std::nullopt) {
    station::ProductionResult result;
    result.success = success;
    result.error_kind = kind;
    result.record_error = std::move(record_error);
    if (!success) result.error = "sleep-mode config: scp03 error: card cryptogram verification failed";
    return result;
  };
  const auto summary = [](bool success, ErrorKind kind) {
    provision::ProvisionSummary made;
    made.success = success;
    made.error_kind = kind;
    return made;
  };
  station::ValidationResult blank;
  blank.error = std::string(station::kNothingProvisioned);
  blank.error_kind = ErrorKind::NotProvisioned;
  // The outcomes are built while this array is initialised, before the loop sets its trace. A
  // failure with kind None must still give the operator something to do, so it falls back to
  // "card". A good re-install has no action, while a good production fob is sent to the tray.
  const struct {
    const char* name;
    Outcome outcome;
    nlohmann::ordered_json error_kind;
    nlohmann::ordered_json action;
  } cases[] = {
      {"a good fob", production_outcome(production, produced(true, ErrorKind::None), {}), nullptr,
       "Put the fob in the good tray"},
      {"keys that differ", production_outcome(production, produced(false, ErrorKind::KeysDiffer), {}), "keys_differ",
       "Set this fob aside: its keys are not this station's"},
      {"a good fob the journal did not record",
       production_outcome(production, produced(true, ErrorKind::NotRecorded, "production journal unavailable: busy"), {}),
       "not_recorded", "Keep this fob apart: good, but not recorded"},
      {"already provisioned", summary_outcome(provision, summary(false, ErrorKind::AlreadyProvisioned)),
       "already_provisioned", "Re-install it first: already provisioned"},
      {"a failure without a kind", summary_outcome(provision, summary(false, ErrorKind::None)), "card",
       "Place the fob again; set it aside if it fails again"},
      {"a blank fob on validate", validation_outcome(validate, blank), "not_provisioned",
       "Provision it first: nothing to validate"},
      {"a re-install that went through", summary_outcome(reinstall, summary(true, ErrorKind::None)), nullptr, nullptr},
      {"a failure before the worker ran",
       early_failure(validate, "04a1", {ErrorKind::NotAFob, "not a key fob (another contactless card)"}), "not_a_fob",
       "Take this card away: it is no key fob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.record["error_kind"], c.error_kind);
    EXPECT_EQ(c.outcome.record["action"], c.action);
    const std::string text = render_text(c.outcome);
    // A null action stays in the JSON as null but must leave no text line.
    if (c.action.is_null()) {
      EXPECT_EQ(text.find("  action "), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("  action "), std::string::npos) << text;
      // The newline in the search pins the end of the line, so an action with extra words after it
      // fails.
      EXPECT_NE(text.find("  " + c.action.get<std::string>() + "\n"), std::string::npos) << text;
    }
  }
}

TEST(CliLogging, FilterFromTheVariableElseTheDefault) {
  struct Case {
    // Null stands for a variable that is not set, as getenv would return it.
    const char* variable;
    bool verbose;
    log::Level level;
    const char* target;
    bool enabled;
  };
  // A variable that is set and parses replaces the default entirely: with "vx_transport=trace",
  // verbose no longer lets vx_station_cli through even at Info, though verbose alone opens it at
  // Debug. A target also covers its children, as vx_transport does vx_transport::pcsc. Text that
  // does not parse falls back to the default, so Info from the CLI still shows.
  const Case cases[] = {
      {nullptr, false, log::Level::Info, "vx_station_cli", true},
      {nullptr, false, log::Level::Info, "vx_dev_station::production", false},
      {nullptr, false, log::Level::Warn, "vx_provision", true},
      {nullptr, true, log::Level::Debug, "vx_station_cli", true},
      {nullptr, true, log::Level::Info, "vx_dev_station::production", true},
      {"", false, log::Level::Debug, "vx_station_cli", false},
      {"vx_transport=trace", false, log::Level::Trace, "vx_transport::pcsc", true},
      {"vx_transport=trace", true, log::Level::Info, "vx_station_cli", false},
      {"not a = filter = at all", false, log::Level::Info, "vx_station_cli", true},
  };
  for (const auto& c : cases) {
    // The null check comes first because building a std::string from a null pointer is undefined.
    SCOPED_TRACE(std::string(c.variable ? c.variable : "<unset>") + (c.verbose ? " verbose " : " ") + c.target);
    EXPECT_EQ(cli_log_filter(c.variable, c.verbose).enabled(c.level, c.target), c.enabled);
  }
}

}  // namespace
}  // namespace vx::cli
