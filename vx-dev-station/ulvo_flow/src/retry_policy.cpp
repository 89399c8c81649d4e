/*
 * Decides what follows a first attempt, without touching the reader or the server. The result is
 * reduced to a failure with kind, text and stage; the station's facts are then checked, and last
 * the operator action for the error kind selects finish, server retry or re-install with retry.
 * The log lines are returned with the decision, so the caller writes them.
 */
#include "vx/ulvo_flow/retry_policy.hpp"

#include <fmt/format.h>

#include "vx/station/flow_deps.hpp"

namespace vx::ulvo_flow {

// A failed summary becomes kind Run and carries its stage name; an AttemptError leaves the stage
// empty. A successful summary gives nullopt, which callers read as nothing to retry.
std::optional<AttemptFailure> failure_of(const AttemptResult& result) {
  if (const auto* error = std::get_if<AttemptError>(&result)) return AttemptFailure{error->kind, error->text, {}};
  const auto& summary = std::get<provision::ProvisionSummary>(result);
  if (summary.success) return std::nullopt;
  return AttemptFailure{FailureKind::Run, summary.error.value_or("?"), summary.stage_name};
}

RetryDecision next_step(const AttemptResult& first, const RetryFacts& facts) {
  const auto failure = failure_of(first);
  if (!failure) return {};
  // This check and the next come before the error is classified, because even a retryable error
  // must not lead to work on a different fob or on a closing station.
  if (facts.other_fob_found) {
    return {NextStep::Finish, {{log::Level::Error, "Attempt failed: another fob took this one's place; no retry"}}};
  }
  if (facts.station_closing) {
    return {NextStep::Finish, {{log::Level::Warn, fmt::format("Attempt failed; {}", station::kStationClosing)}}};
  }
  const provision::ErrorKind kind = error_kind_of(first);
  const station::OperatorAction& next = station::operator_action(kind);
  if (!next.retry) {
    if (kind == provision::ErrorKind::KeysDiffer) {
      return {NextStep::Finish,
              {{log::Level::Error,
                fmt::format("Attempt failed: {} \u2014 the fob's keys differ; no retry and no re-install (a card "
                            "manager may lock itself after failed authentications)",
                            failure->text)}}};
    }
    return {NextStep::Finish,
            {{log::Level::Error, fmt::format("Attempt failed: {} \u2014 {}; no retry", failure->text, next.name)}}};
  }
  // Retryable from here on. An action without re-install repeats the attempt as it is; one with
  // re-install falls through to ReinstallAndRetry below.
  if (!next.reinstall) {
    return {NextStep::RetryServer,
            {{log::Level::Warn, fmt::format("Attempt failed: {} \u2014 ULVO/server stage", failure->text)},
             {log::Level::Warn, "Provisioning failed at ULVO/server stage, retrying once"}}};
  }
  const std::string what = failure->kind == FailureKind::Run
                               ? fmt::format("Attempt failed at {}: {}", failure->stage_name, failure->text)
                               : fmt::format("Attempt failed: {}", failure->text);
  return {NextStep::ReinstallAndRetry,
          {{log::Level::Warn, what + " \u2014 qualifies for re-install retry"},
           {log::Level::Warn, "Provisioning failed at card stage, will re-install and retry"}}};
}

}  // namespace vx::ulvo_flow
