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
  const bool checking = tab.checking();
  const station::ValidationResult* result = tab.result();
  if (checking || !tab.stages.empty()) {
    draw_stage_list(tab.stages);
    if (checking) {
      gap(4);
      activity_row("Processing...");
    }
  } else if (!result) {
    activity_row("Waiting for key fob...");
    gap(8);
    text("Place a provisioned key fob on the reader.");
  }
  if (result) {
    gap(12);
    separator();
    gap(8);
    if (result->passed) {
      text("VALIDATION PASSED", coloured(colour::kValidGreen, 22));
    } else {
      text("VALIDATION FAILED", coloured(colour::kValidRed, 22));
      if (result->error) wrapped_text(*result->error, coloured(colour::kRunError));
    }
    gap(8);
    const auto rows = validation_rows(*result);
    grid("validate_result_grid", rows, 10, 4);
    if (!std::holds_alternative<station::nfc::WaitingForCard>(app.nfc)) {
      gap(8);
      text("Remove the fob to reset.");
    }
  }
}

}  // namespace vx::app::ui
