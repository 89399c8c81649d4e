#include "core/closing.hpp"

#include "core/station_app.hpp"
#include "vx/base/log.hpp"
#include "vx/station/card_work.hpp"

namespace vx::app {
namespace {

constexpr std::string_view kLog = "vx_dev_station::app";

}  // namespace

void request_close(StationApp& app) {
  if (app.closing.asking) return close_anyway(app);
  if (app.work->writing()) {
    app.closing.asking = true;
    return;
  }
  app.closing.closing = true;
}

void close_anyway(StationApp& app) {
  if (app.work->writing()) log::warn(kLog, "closing while a fob is being written");
  app.closing.asking = false;
  app.closing.closing = true;
}

void keep_open(StationApp& app) { app.closing.asking = false; }

void follow_close_prompt(StationApp& app) {
  if (!app.closing.asking || app.work->writing()) return;
  log::info(kLog, "the fob's operation ended; closing as asked");
  app.closing.asking = false;
  app.closing.closing = true;
}

bool wind_down(StationApp& app, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto remaining = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  app.work->request_stop();
  app.ulvo_slot->clear();
  app.pin_entry.requests->close();  // a worker waiting for a PIN gets none, and none asks again
  app.nfc_link.stop();
  bool ended = true;
  if (auto* connection = app.ulvo.held_connection()) ended = connection->release(remaining());
  ended = app.work->wait_idle(remaining()) && ended;
  if (!ended) {
    log::warn(kLog, "{} card operation(s) still running after {} ms; the station ends without them",
              app.work->running(), limit.count());
  }
  return ended;
}

}  // namespace vx::app
