// One attempt of server-driven provisioning on the fob on a reader: identify it, open the
// INITIALIZE UPDATE exchange, have the key server make a container bound to it, open and
// check the container, authenticate with its session keys, deliver it through the
// provisioning run, validate the fob and report usage. Every step is a row of the job's
// tracker; from the fob's identification on, the attempt is a row of the production journal
// (server-driven, its container once known, whether the container's data went to the fob,
// its result and the stage it failed at), and a journal that cannot take that row stops the
// attempt before anything is written to the fob.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "vx/station/flow_deps.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/ulvo_flow/attempt_result.hpp"
#include "vx/ulvo_flow/job.hpp"
#include "vx/ulvo_flow/rows.hpp"

namespace vx::ulvo_flow {

struct UlvoFlowDeps {
  station::FlowDeps card;  // PC/SC service, random sources, the A73C profile, the clock
  // Told how long each key server request of an attempt took (container, usage report);
  // for measurements only.
  std::function<void(std::chrono::nanoseconds)> on_server_request;
};

// One attempt on the card on `reader`; the job's tracker gets its rows, none left in
// progress when it ends (a row begun and never ended reads "not completed"). The card
// session is closed (card left as it is) and its context released on every path. A summary
// carries its journal row's number, and record_error when the journal could not take its
// verdict.
[[nodiscard]] AttemptResult ulvo_attempt(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps = {});
// The same on the fob `fob` stands for: another fob on the reader ends the attempt before
// anything is sent to it (the first connection pins a fob that stands for none yet).
[[nodiscard]] AttemptResult ulvo_attempt(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps,
                                         station::ExpectedFob& fob);

}  // namespace vx::ulvo_flow
