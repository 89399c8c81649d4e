// The station's reader task: for each card placed, the server-driven provisioning when a job
// is armed, otherwise the NFC Info read.
#pragma once

#include <memory>
#include <string_view>

#include "vx/station/nfc_dispatch.hpp"
#include "vx/ulvo_flow/attempt.hpp"
#include "vx/ulvo_flow/job.hpp"

namespace vx::ulvo_flow {

inline constexpr std::string_view kProvisionThreadPanicked = "Provision thread panicked";

// Called by the dispatch thread for each card: takes a copy of the slot's job at that
// moment, then starts a detached reader thread. With a job, the thread runs run_ulvo_job
// and sends UlvoFinished (the summary or the error text; "Provision thread panicked" when
// it ends abnormally); without one it sends the NFC Info State. Nothing is sent once a
// newer card has arrived; after that, with the job's Report Usage switch on, the usage
// reports earlier fobs left pending are sent again. The NFC Info read uses the PC/SC service
// and host challenge source of `deps.card`.
[[nodiscard]] station::ReaderTask station_reader_task(std::shared_ptr<UlvoJobSlot> slot, UlvoFlowDeps deps = {});

}  // namespace vx::ulvo_flow
