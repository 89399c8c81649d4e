// How the window starts the card tabs' workers: each gets its inputs by value and a sender,
// and runs on a thread of its own. Tests put scripted workers in their place.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/repaint.hpp"
#include "vx/base/channel.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/production.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/validation.hpp"
#include "vx/ulvo_flow/connect_step.hpp"
#include "vx/ulvo_flow/job.hpp"

namespace vx::app {

// How soon the frame looks again while a worker runs or a tab waits for another worker to
// let go of its reader. The worker's messages and its end wake the window, so this is only
// the running spinner's frame rate (and the reader's release, which sends nothing).
inline constexpr RepaintSchedule::Delay kWorkerRepaint = kSpinnerFrame;

// The error is why no worker could be started.
using WorkerStart = std::expected<void, std::string>;

// What a worker thread runs; it owns everything it uses (inputs by value, its sender).
using WorkerBody = std::move_only_function<void()>;
// Starts a worker body on a thread of its own. Tests put a scripted one in its place (one
// that runs the body when and where the test says).
using WorkerThreadStart = std::function<WorkerStart(WorkerBody body)>;

struct CardWorkers {
  // The reader choice rule (opens a PC/SC context and lists the readers).
  std::function<std::optional<std::string>()> choose_reader;
  // Whether a worker owns the card on this reader now (no other worker starts there);
  // unset: never.
  std::function<bool(const std::string& reader)> busy;
  std::function<WorkerStart(station::ProvisionRequest, Sender<station::RunMessage>)> provision;
  // (reader, chip UID of the fob the worker is for)
  std::function<WorkerStart(std::string reader, ChipUid chip_uid, Sender<station::RunMessage>)> reinstall;
  std::function<WorkerStart(std::string reader, ChipUid chip_uid, Sender<station::ValidationMessage>)> validate;
  std::function<WorkerStart(station::ProductionRequest, Sender<station::ProductionMessage>)> production;
  // The key server connect step (configuration path, passphrase).
  std::function<WorkerStart(std::string, SecretBytes, Sender<ulvo_flow::ConnectOutcome>)> connect;
};

// A worker that reads files and no card (the container preview) on a detached thread that
// holds a Reads ticket in the process-wide record of card work, so closing the window waits
// for it; once the station is closing it starts nothing and says so.
[[nodiscard]] WorkerStart start_reading_worker(WorkerBody body);

// The station's workers on detached threads, with the given flow inputs. Each holds its
// reader's claim (station::reader_claims) from its start to its end. A connect step that
// connects sends the usage reports the journal holds pending again while `report_usage` is on.
[[nodiscard]] CardWorkers thread_card_workers(station::FlowDeps deps = {},
                                              std::shared_ptr<ulvo_flow::ReportUsageFlag> report_usage = nullptr);

}  // namespace vx::app
