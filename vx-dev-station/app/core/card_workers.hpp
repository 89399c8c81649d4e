// How the window starts the card tabs' workers: each gets its inputs by value and a sender,
// and runs on a thread of its own. Tests put scripted workers in their place.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vx/base/channel.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/production.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/ulvo_flow/connect_step.hpp"
#include "vx/station/validation.hpp"

namespace vx::app {

// The error is why no worker could be started.
using WorkerStart = std::expected<void, std::string>;

struct CardWorkers {
  // The reader choice rule (opens a PC/SC context and lists the readers).
  std::function<std::optional<std::string>()> choose_reader;
  std::function<WorkerStart(station::ProvisionRequest, Sender<station::RunMessage>)> provision;
  std::function<WorkerStart(std::string reader, Sender<station::RunMessage>)> reinstall;
  std::function<WorkerStart(std::string reader, Sender<station::ValidationMessage>)> validate;
  std::function<WorkerStart(station::ProductionRequest, Sender<station::ProductionMessage>)> production;
  // The key server connect step (configuration path, passphrase).
  std::function<WorkerStart(std::string, SecretBytes, Sender<station::ConnectOutcome>)> connect;
};

// The station's workers on detached threads, with the given flow inputs.
[[nodiscard]] CardWorkers thread_card_workers(station::FlowDeps deps = {});

}  // namespace vx::app
