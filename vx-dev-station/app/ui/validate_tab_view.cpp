/*
 * Draws the Validate tab from app.validate and the reader state: verdict and activity first, then
 * the stages, then the result's rows once there is a result.
 */
#include "ui/validate_tab_view.hpp"

#include "ui/card_tab_view.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
void draw_validate_tab(StationApp& app) {
  const ValidateTab& tab = app.validate;
  heading("Validate");
  description(
      "Reads back certificates/FESN/SPID from the fob and verifies the ECDSA signature. The fob must already be "
      "provisioned and in FACTORY state.");
  draw_tab_status(app, validate_verdict(tab), validate_activity(tab, app.nfc));
  separator();
  gap(4);
  draw_stage_list(tab.stages);
  // A null result means there is none to show; the hint to place a fob then appears unless a check
  // is running.
  if (const station::ValidationResult* result = tab.result()) {
    gap(8);
    const auto rows = validation_rows(*result);
    grid("validate_result_grid", rows, 10, 4);
  } else if (!tab.checking()) {
    text("Place a provisioned key fob on the reader.");
  }
}

}  // namespace vx::app::ui
