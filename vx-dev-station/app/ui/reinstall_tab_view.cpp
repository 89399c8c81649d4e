/*
 * Draws the Re-install tab each frame from app.reinstall and app.nfc: the status with the run's
 * verdict and activity first, then, below a separator, the detail of the run.
 */
#include "ui/reinstall_tab_view.hpp"

#include "core/reinstall_tab.hpp"
#include "ui/card_tab_view.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {

void draw_reinstall_tab(StationApp& app) {
  heading("Re-install Applet");
  description(
      "Deletes the existing key fob applet instance via SCP03 and reinstalls a fresh default-selected instance. "
      "Recovers from any state including FACTORY.");
  draw_tab_status(app, run_verdict(app.reinstall), reinstall_activity(app.reinstall, app.nfc));
  separator();
  draw_run_detail(app.reinstall);
}

}  // namespace vx::app::ui
