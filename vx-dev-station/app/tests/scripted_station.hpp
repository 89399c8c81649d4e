// A station record for the per-frame tests: its NFC queue is the test's, its workers are
// scripted, its settings file lives in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/station_app.hpp"
#include "vx/fixtures/temp_dir.hpp"

namespace vx::app {

class ScriptedStationTest : public ::testing::Test {
 protected:
  fixtures::TempDir dir{"vx-station"};
  Sender<station::NfcMessage> nfc_sender;
  std::unique_ptr<StationApp> app;
  RepaintSchedule repaint;

  void start(CardWorkers workers) {
    auto [sender, queue] = make_channel<station::NfcMessage>();
    nfc_sender = std::move(sender);
    StationOptions options;
    options.nfc_link = NfcLink::from_queue(std::move(queue));
    options.settings_file = dir.path() / "settings.json";
    options.workers = std::move(workers);
    app = std::make_unique<StationApp>(std::make_shared<log::LogBuffer>(), std::move(options));
  }

  // One frame's state work, with the repaints of earlier frames forgotten.
  void frame() {
    (void)repaint.take();
    update_frame(*app, repaint);
  }
};

}  // namespace vx::app
