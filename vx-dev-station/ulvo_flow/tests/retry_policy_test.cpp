// The decision after a first attempt: what the attempt's result was, and whether the job
// finishes, asks the server for a new container, or re-installs the applet first.
#include <gtest/gtest.h>

#include "vx/ulvo_flow/retry_policy.hpp"

namespace vx::ulvo_flow {
namespace {

// Builds the result of an attempt that ran to a verdict. Only the fields the cases vary are set,
// so error_kind stays None; a case that needs another kind sets it afterwards.
provision::ProvisionSummary run_summary(bool success, std::string stage, std::optional<std::string> error) {
  provision::ProvisionSummary summary;
  summary.success = success;
  summary.stage_name = std::move(stage);
  summary.error = std::move(error);
  return summary;
}

// Expected as the only log line: it replaces the line with the attempt's own error text instead of
// following it.
const RetryLogLine kOtherFob{log::Level::Error, "Attempt failed: another fob took this one's place; no retry"};
// Also expected alone, and the same for a card-side and a server-side failure, so neither error
// text appears in it.
const RetryLogLine kClosing{log::Level::Warn, "Attempt failed; the station is closing; no further attempt"};
// Second of two lines; the first is the warning that carries the error text and ends in
// "ULVO/server stage".
const RetryLogLine kRetryingServer{log::Level::Warn, "Provisioning failed at ULVO/server stage, retrying once"};
// Second line of each re-install decision, shared by card errors and failed runs.
const RetryLogLine kReinstalling{log::Level::Warn, "Provisioning failed at card stage, will re-install and retry"};

RetryLogLine warning(std::string text) { return {log::Level::Warn, std::move(text)}; }

// The cases pin an order of precedence. A success finishes whatever the facts say, another fob
// comes before a closing station, and either fact stops a retry that the failure alone would have
// allowed. Without a fact the failure's kind decides first, as with differing keys, the journal or
// the set-up, and then the side it came from.
TEST(RetryPolicy, NextStepAfterTheFirstAttempt) {
  const RetryFacts none{};
  const RetryFacts other_fob{.other_fob_found = true};
  const RetryFacts closing{.station_closing = true};
  // Used twice: a success must ignore both facts, and a card failure shows which of the two log
  // lines wins.
  const RetryFacts both{.other_fob_found = true, .station_closing = true};
  provision::ProvisionSummary provisioned_fob =
      run_summary(false, "PAYLOAD_DELIVERY", "card rejected command (PAYLOAD_DELIVERY): 69 85");
  // Unlike JournalUnavailable and Setup, this kind does not end the job: the case expects the same
  // re-install and retry as a run that failed with no kind set.
  provisioned_fob.error_kind = provision::ErrorKind::AlreadyProvisioned;
  struct Case {
    std::string name;
    // Holds either a finished run's summary or an AttemptError from before there was one; the
    // cases fill it with both.
    AttemptResult first;
    RetryFacts facts;
    // Empty for a success. An AttemptError gives an empty stage and the log reads "Attempt failed:
    // ..."; a failed run brings its stage and the log reads "Attempt failed at FACTORY: ...". A
    // run without an error text is given "?".
    std::optional<AttemptFailure> failure;
    // The success cases leave this as {}, so they expect the default step and no log line at all.
    RetryDecision decision;
  };
  // To trace one row: the 503 error becomes a Server failure with an empty stage, the step is
  // RetryServer, and the log has the warning with the 503 text followed by kRetryingServer. The
  // set-up row is a Server failure too, yet its kind turns the step into Finish with a single
  // Error line.
  const Case cases[] = {
      {"success", run_summary(true, "POST_PERSONALIZATION", std::nullopt), none, std::nullopt, {}},
      {"success is final whatever else is known",
       run_summary(true, "POST_PERSONALIZATION", std::nullopt),
       both,
       std::nullopt,
       {}},
      {"server side",
       AttemptError::server("generate container: HTTP 503: maintenance"),
       none,
       AttemptFailure{FailureKind::Server, "generate container: HTTP 503: maintenance", ""},
       {NextStep::RetryServer,
        {warning("Attempt failed: generate container: HTTP 503: maintenance \u2014 ULVO/server stage"),
         kRetryingServer}}},
      {"card side",
       AttemptError::card("INIT UPDATE failed: SW 6A88"),
       none,
       AttemptFailure{FailureKind::Card, "INIT UPDATE failed: SW 6A88", ""},
       {NextStep::ReinstallAndRetry,
        {warning("Attempt failed: INIT UPDATE failed: SW 6A88 \u2014 qualifies for re-install retry"), kReinstalling}}},
      {"keys differ: neither a new container nor a re-install",
       AttemptError::keys_differ("ULVO session key mismatch: card cryptogram verification failed"),
       none,
       AttemptFailure{FailureKind::KeysDiffer, "ULVO session key mismatch: card cryptogram verification failed", ""},
       {NextStep::Finish,
        {{log::Level::Error,
          "Attempt failed: ULVO session key mismatch: card cryptogram verification failed \u2014 the fob's keys "
          "differ; no retry and no re-install (a card manager may lock itself after failed authentications)"}}}},
      // The table decides by the failure's kind, whatever side it came from.
      {"the journal cannot take the attempt: nothing more reaches the fob",
       AttemptError::card("production journal unavailable: disk full", provision::ErrorKind::JournalUnavailable),
       none,
       AttemptFailure{FailureKind::Card, "production journal unavailable: disk full", ""},
       {NextStep::Finish,
        {{log::Level::Error,
          "Attempt failed: production journal unavailable: disk full \u2014 journal_unavailable; no retry"}}}},
      {"the station's set-up, on the server side",
       AttemptError::server("A73C profile not found in dev_profiles.toml", provision::ErrorKind::Setup),
       none,
       AttemptFailure{FailureKind::Server, "A73C profile not found in dev_profiles.toml", ""},
       {NextStep::Finish,
        {{log::Level::Error, "Attempt failed: A73C profile not found in dev_profiles.toml \u2014 setup; no retry"}}}},
      {"lifted before the secure channel",
       AttemptError::card("connect: no card present", provision::ErrorKind::FobLifted),
       none,
       AttemptFailure{FailureKind::Card, "connect: no card present", ""},
       {NextStep::ReinstallAndRetry,
        {warning("Attempt failed: connect: no card present \u2014 qualifies for re-install retry"), kReinstalling}}},
      {"a fob past personalization",
       provisioned_fob,
       none,
       AttemptFailure{FailureKind::Run, "card rejected command (PAYLOAD_DELIVERY): 69 85", "PAYLOAD_DELIVERY"},
       {NextStep::ReinstallAndRetry,
        {warning("Attempt failed at PAYLOAD_DELIVERY: card rejected command (PAYLOAD_DELIVERY): 69 85 \u2014 qualifies "
                 "for re-install retry"),
         kReinstalling}}},
      {"run failed",
       run_summary(false, "PERSONALIZATION", "STORE DATA: SW 6A80"),
       none,
       AttemptFailure{FailureKind::Run, "STORE DATA: SW 6A80", "PERSONALIZATION"},
       {NextStep::ReinstallAndRetry,
        {warning("Attempt failed at PERSONALIZATION: STORE DATA: SW 6A80 \u2014 qualifies for re-install retry"),
         kReinstalling}}},
      {"run failed without a text",
       run_summary(false, "FACTORY", std::nullopt),
       none,
       AttemptFailure{FailureKind::Run, "?", "FACTORY"},
       {NextStep::ReinstallAndRetry,
        {warning("Attempt failed at FACTORY: ? \u2014 qualifies for re-install retry"), kReinstalling}}},
      {"another fob after a server-side failure",
       AttemptError::server("decrypt: bad"),
       other_fob,
       AttemptFailure{FailureKind::Server, "decrypt: bad", ""},
       {NextStep::Finish, {kOtherFob}}},
      {"another fob after a failed validation",
       run_summary(false, "POST_PERSONALIZATION", "a different fob was placed"),
       other_fob,
       AttemptFailure{FailureKind::Run, "a different fob was placed", "POST_PERSONALIZATION"},
       {NextStep::Finish, {kOtherFob}}},
      {"closing after a card-side failure",
       AttemptError::card("EA: transport: card removed"),
       closing,
       AttemptFailure{FailureKind::Card, "EA: transport: card removed", ""},
       {NextStep::Finish, {kClosing}}},
      {"closing after a server-side failure",
       AttemptError::server("parse: short"),
       closing,
       AttemptFailure{FailureKind::Server, "parse: short", ""},
       {NextStep::Finish, {kClosing}}},
      {"another fob outweighs closing",
       AttemptError::card("connect: no card"),
       both,
       AttemptFailure{FailureKind::Card, "connect: no card", ""},
       {NextStep::Finish, {kOtherFob}}},
  };
  for (const auto& c : cases) {
    // All cases share the checks below, so the name is what tells a failing row from the others.
    SCOPED_TRACE(c.name);
    // Checked apart from next_step(), which takes the raw result, so a misread failure and a wrong
    // decision show up separately.
    EXPECT_EQ(failure_of(c.first), c.failure);
    const RetryDecision decision = next_step(c.first, c.facts);
    EXPECT_EQ(decision.step, c.decision.step);
    // Compares the whole list, so a missing, extra or reordered line fails the case.
    EXPECT_EQ(decision.log, c.decision.log);
  }
}

}  // namespace
}  // namespace vx::ulvo_flow
