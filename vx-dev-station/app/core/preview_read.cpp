// The Provision tab's container preview, read off the window thread. Container folders come
// from elsewhere: a network mount, a file as large as the reader allows or a folder of many
// fobs must not hold the window up, so the window only starts the read and takes its result.
#include <utility>

#include <fmt/format.h>

#include "core/log_targets.hpp"
#include "core/station_app.hpp"
#include "vx/base/log.hpp"
#include "vx/base/text.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/journal_entry.hpp"

namespace vx::app {
namespace {

constexpr std::string_view kLog = kAppLog;

PreviewRequest chosen_folders(const StationApp& app) { return {app.container_folder, app.certs_folder}; }

// Runs on the worker: everything it reads (key material included, in self-wiping bytes) is
// gone when it returns; only the preview's text goes back.
void read_preview(const PreviewRequest& request, const std::shared_ptr<station::ContainerPool>& pool,
                  const Sender<PreviewResult>& result) {
  PreviewState state = preview::Error{std::string(kPreviewReadFailed)};
  try {
    state = refresh_preview(request.container_folder, request.certs_folder, pool);
  } catch (...) {
    // the fixed text above
  }
  result.send(PreviewResult{request, std::move(state)});
}

}  // namespace

void refresh_container_preview(StationApp& app) {
  app.preview_read.reset();
  PreviewRequest request = chosen_folders(app);
  if (auto state = preview_without_reading(request.container_folder, request.certs_folder)) {
    app.preview = std::move(*state);
    return;
  }
  const auto cannot_start = [&](const std::string& reason) {
    std::string text = fmt::format("cannot start the preview read: {}", reason);
    log::error(kLog, "{}", text);
    app.preview = preview::Error{std::move(text)};
  };
  if (app.work->stop_requested()) return cannot_start(std::string(station::kStationClosing));
  if (!app.start_preview_read) return cannot_start("no worker");

  std::string folder(vx::trim_white_space(request.container_folder));
  auto [sender, receiver] = make_channel<PreviewResult>(app.waker);
  const WorkerStart started = app.start_preview_read(
      [request = std::move(request), pool = app.flow.container_pool(), sender = std::move(sender)] {
        read_preview(request, pool, sender);
      });
  if (!started) return cannot_start(started.error());
  app.preview = preview::Loading{std::move(folder)};
  app.preview_read = std::move(receiver);
}

void take_preview_result(StationApp& app, RepaintSchedule& repaint) {
  if (!app.preview_read) return;
  auto received = app.preview_read->try_recv();
  if (received.status == RecvStatus::Empty) {
    repaint.request_after(kWorkerRepaint);  // the spinner; the read wakes the window when it ends
    return;
  }
  app.preview_read.reset();
  repaint.request_now();
  if (received.status == RecvStatus::Disconnected) {
    log::error(kLog, "{}", kPreviewReadFailed);
    app.preview = preview::Error{std::string(kPreviewReadFailed)};
    return;
  }
  if (received.value->request != chosen_folders(app)) {
    // Another folder was chosen while this one was read (without a new read of its own).
    log::debug(kLog, "container preview dropped: the folders changed while it was read");
    app.preview = preview::None{};
    return;
  }
  app.preview = std::move(received.value->state);
}

}  // namespace vx::app
