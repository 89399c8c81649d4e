#include "core/card_workers.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "vx/station/applet_reset.hpp"
#include "vx/station/reader_claims.hpp"
#include "vx/transport/readers.hpp"
#include "vx/ulvo_flow/usage_resend.hpp"

namespace vx::app {
namespace {

using station::CardWork;

// Runs `body` on a detached thread the station's record of card work follows; a system that
// cannot start one gives its reason, and a closing station starts nothing.
template <class Body>
WorkerStart detached(CardWork::Kind kind, Body body) {
  if (station::card_work().stop_requested()) return std::unexpected(std::string(station::kStationClosing));
  try {
    station::start_tracked(kind, std::move(body));
    return {};
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The same, holding the reader's claim until `body` returns.
template <class Body>
WorkerStart claimed(const std::string& reader, CardWork::Kind kind, Body body) {
  auto claim = station::reader_claims().try_claim(reader);
  if (!claim) return std::unexpected(fmt::format("the fob on {} is in use by another operation", reader));
  auto held = std::make_shared<station::ReaderClaims::Claim>(std::move(*claim));
  return detached(kind, [held = std::move(held), body = std::move(body)]() mutable { body(); });
}

}  // namespace

WorkerStart start_reading_worker(WorkerBody body) { return detached(CardWork::Kind::Reads, std::move(body)); }

CardWorkers thread_card_workers(station::FlowDeps deps, std::shared_ptr<ulvo_flow::ReportUsageFlag> report_usage) {
  CardWorkers workers;
  workers.choose_reader = [deps] { return transport::choose_reader(*deps.pcsc()); };
  workers.busy = [](const std::string& reader) { return station::reader_claims().claimed(reader); };
  workers.provision = [deps](station::ProvisionRequest request, Sender<station::RunMessage> messages) {
    const std::string reader = request.reader;
    return claimed(reader, CardWork::Kind::Writes, [deps, request = std::move(request), messages = std::move(messages)] {
      station::run_provision_worker(request, messages, deps);
    });
  };
  workers.reinstall = [deps](std::string reader, ChipUid chip_uid, Sender<station::RunMessage> messages) {
    const std::string claim = reader;
    return claimed(claim, CardWork::Kind::Writes, [deps, reader = std::move(reader), chip_uid = std::move(chip_uid),
                           messages = std::move(messages)] { station::reset_applet(reader, messages, deps, chip_uid); });
  };
  workers.validate = [deps](std::string reader, ChipUid chip_uid, Sender<station::ValidationMessage> messages) {
    const std::string claim = reader;
    return claimed(claim, CardWork::Kind::Reads, [deps, reader = std::move(reader), chip_uid = std::move(chip_uid),
                           messages = std::move(messages)] {
      station::run_validate_worker(reader, messages, deps, chip_uid);
    });
  };
  workers.production = [deps](station::ProductionRequest request, Sender<station::ProductionMessage> messages) {
    const std::string reader = request.reader;
    return claimed(reader, CardWork::Kind::Writes, [deps, request = std::move(request), messages = std::move(messages)] {
      station::run_production_worker(request, messages, deps);
    });
  };
  workers.connect = [deps, report_usage](std::string config_path, SecretBytes passphrase,
                                         Sender<ulvo_flow::ConnectOutcome> outcome) {
    return detached(CardWork::Kind::Reads, [deps, report_usage, config_path = std::move(config_path),
                                            passphrase = std::move(passphrase), outcome = std::move(outcome)]() mutable {
      try {
        ulvo_flow::ConnectOutcome connected = ulvo_flow::connect_step(config_path, std::move(passphrase));
        const auto connection = connected.connected ? connected.connection : nullptr;
        outcome.send(std::move(connected));
        // Reports earlier fobs left pending go out once the tab shows the connection.
        if (connection && report_usage && report_usage->load() && deps.journal) {
          (void)ulvo_flow::resend_usage_reports(*connection->client(), *deps.journal, {.stopping = deps.stopping});
        }
      } catch (...) {
        ulvo_flow::ConnectOutcome failed;
        failed.error = "connect step failed unexpectedly";
        outcome.send(std::move(failed));
      }
    });
  };
  return workers;
}

}  // namespace vx::app
