// A station record for the per-frame tests: its NFC queue is the test's, its workers are
// scripted, its settings file lives in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/station_app.hpp"
#include "vx/fixtures/temp_dir.hpp"

namespace vx::app {

// Card-tab workers that start every worker on the reader they name and only hand the test
// each worker's sender.
struct SenderWorkers {
  explicit SenderWorkers(std::string reader_name) : reader(std::move(reader_name)) {}

  std::string reader;
  std::optional<Sender<station::RunMessage>> run;  // Provision's or Re-install's
  std::optional<Sender<station::ValidationMessage>> validate;
  std::optional<Sender<station::ProductionMessage>> production;
  std::optional<Sender<ulvo_flow::ConnectOutcome>> connect;

  void reset() { run.reset(), validate.reset(), production.reset(), connect.reset(); }

  CardWorkers workers() {
    CardWorkers w;
    w.choose_reader = [this] { return std::optional<std::string>(reader); };
    w.provision = [this](station::ProvisionRequest, Sender<station::RunMessage> sender) -> WorkerStart {
      run = std::move(sender);
      return {};
    };
    w.reinstall = [this](std::string, ChipUid, Sender<station::RunMessage> sender) -> WorkerStart {
      run = std::move(sender);
      return {};
    };
    w.validate = [this](std::string, ChipUid, Sender<station::ValidationMessage> sender) -> WorkerStart {
      validate = std::move(sender);
      return {};
    };
    w.production = [this](station::ProductionRequest, Sender<station::ProductionMessage> sender) -> WorkerStart {
      production = std::move(sender);
      return {};
    };
    w.connect = [this](std::string, SecretBytes, Sender<ulvo_flow::ConnectOutcome> sender) -> WorkerStart {
      connect = std::move(sender);
      return {};
    };
    return w;
  }
};

class ScriptedStationTest : public ::testing::Test {
 protected:
  fixtures::TempDir dir{"vx-station"};
  Sender<station::NfcMessage> nfc_sender;
  std::unique_ptr<StationApp> app;
  RepaintSchedule repaint;
  scp03::TokenAccess* token_access = nullptr;  // set before start: the station installs its PIN source there

  void start(CardWorkers workers) {
    auto [sender, queue] = make_channel<station::NfcMessage>();
    nfc_sender = std::move(sender);
    StationOptions options;
    options.nfc_link = NfcLink::from_queue(std::move(queue));
    options.settings_file = dir.path() / "settings.json";
    options.workers = std::move(workers);
    options.token_access = token_access;
    app = std::make_unique<StationApp>(std::make_shared<log::LogBuffer>(), std::move(options));
  }

  // One frame's state work, with the repaints of earlier frames forgotten.
  void frame() {
    (void)repaint.take();
    update_frame(*app, repaint);
  }
};

}  // namespace vx::app
