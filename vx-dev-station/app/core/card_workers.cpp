#include "core/card_workers.hpp"

#include <exception>
#include <thread>

#include "vx/station/applet_reset.hpp"
#include "vx/transport/readers.hpp"

namespace vx::app {
namespace {

// Runs `body` on a detached thread; a system that cannot start one gives its reason.
template <class Body>
WorkerStart detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

CardWorkers thread_card_workers(station::FlowDeps deps) {
  CardWorkers workers;
  workers.choose_reader = [deps] { return transport::choose_reader(*deps.pcsc()); };
  workers.provision = [deps](station::ProvisionRequest request, Sender<station::RunMessage> messages) {
    return detached([deps, request = std::move(request), messages = std::move(messages)] {
      station::run_provision_worker(request, messages, deps);
    });
  };
  workers.reinstall = [deps](std::string reader, Sender<station::RunMessage> messages) {
    return detached([deps, reader = std::move(reader), messages = std::move(messages)] {
      station::reset_applet(reader, messages, deps);
    });
  };
  workers.validate = [deps](std::string reader, Sender<station::ValidationMessage> messages) {
    return detached([deps, reader = std::move(reader), messages = std::move(messages)] {
      station::run_validate_worker(reader, messages, deps);
    });
  };
  workers.production = [deps](station::ProductionRequest request, Sender<station::ProductionMessage> messages) {
    return detached([deps, request = std::move(request), messages = std::move(messages)] {
      station::run_production_worker(request, messages, deps);
    });
  };
  workers.connect = [](std::string config_path, SecretBytes passphrase, Sender<station::ConnectOutcome> outcome) {
    return detached([config_path = std::move(config_path), passphrase = std::move(passphrase),
                     outcome = std::move(outcome)]() mutable {
      try {
        outcome.send(station::connect_step(config_path, std::move(passphrase)));
      } catch (...) {
        station::ConnectOutcome failed;
        failed.error = "connect step failed unexpectedly";
        outcome.send(std::move(failed));
      }
    });
  };
  return workers;
}

}  // namespace vx::app
