// What follows a failed attempt of server-driven provisioning, as the retry table says for
// the failure's kind (operator_action.hpp): a key server failure is retried once with a new
// container; a card-side failure, or a run or validation that did not succeed, re-installs
// the applet and is retried once. No retry once another fob took this one's place or the
// station is closing, nor when the fob's keys differ or the kind is not worth another try
// (the station's set-up, the journal). Pure: the caller acts on the decision and writes its
// log lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vx/base/log.hpp"
#include "vx/ulvo_flow/attempt_result.hpp"

namespace vx::ulvo_flow {

// A failed attempt as the retry policy sees it.
struct AttemptFailure {
  FailureKind kind = FailureKind::Card;
  std::string text;        // the error; for a run, the summary's error ("?" without one)
  std::string stage_name;  // for a run: the stage the summary names; empty otherwise
  bool operator==(const AttemptFailure&) const = default;
};

// Nothing for a successful attempt.
[[nodiscard]] std::optional<AttemptFailure> failure_of(const AttemptResult& result);

// What the job knows besides the attempt's result when it decides.
struct RetryFacts {
  bool other_fob_found = false;  // another fob took this one's place on the reader
  bool station_closing = false;
  bool operator==(const RetryFacts&) const = default;
};

enum class NextStep {
  Finish,             // the first attempt's result is the verdict
  RetryServer,        // one more attempt with a new container
  ReinstallAndRetry,  // re-install the applet, then one more attempt
};

struct RetryLogLine {
  log::Level level = log::Level::Info;
  std::string text;
  bool operator==(const RetryLogLine&) const = default;
};

struct RetryDecision {
  NextStep step = NextStep::Finish;
  std::vector<RetryLogLine> log;  // in order, before the step is taken
  bool operator==(const RetryDecision&) const = default;
};

// The step after the first attempt, with the lines that explain it.
//
//   succeeded                 Finish, no lines
//   another fob found         Finish  ERROR "Attempt failed: another fob took this one's place; no retry"
//   station closing           Finish  WARN  "Attempt failed; the station is closing; no further attempt"
//   keys differ               Finish  ERROR "Attempt failed: {text} — the fob's keys differ; no retry
//                                           and no re-install (a card manager may lock itself after
//                                           failed authentications)"
//   another kind not retried  Finish  ERROR "Attempt failed: {text} — {kind name}; no retry"
//   key server                RetryServer
//                                     WARN  "Attempt failed: {text} — ULVO/server stage"
//                                     WARN  "Provisioning failed at ULVO/server stage, retrying once"
//   card side                 ReinstallAndRetry
//                                     WARN  "Attempt failed: {text} — qualifies for re-install retry"
//                                     WARN  "Provisioning failed at card stage, will re-install and retry"
//   run or validation failed  ReinstallAndRetry
//                                     WARN  "Attempt failed at {stage}: {error} — qualifies for re-install retry"
//                                     WARN  "Provisioning failed at card stage, will re-install and retry"
[[nodiscard]] RetryDecision next_step(const AttemptResult& first, const RetryFacts& facts);

}  // namespace vx::ulvo_flow
