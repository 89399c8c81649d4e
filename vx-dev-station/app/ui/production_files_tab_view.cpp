#include "ui/production_files_tab_view.hpp"

#include <imgui.h>

#include <string>

#include "ui/card_tab_view.hpp"
#include "ui/widgets.hpp"
#include "vx/station/journal_entry.hpp"

namespace vx::app::ui {
namespace {

void draw_attempts(ProductionTab& tab) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Max attempts:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(60);
  const std::string current = std::to_string(tab.max_attempts);
  if (ImGui::BeginCombo("##prod_max_attempts", current.c_str())) {
    for (int attempts = 1; attempts <= station::kMaxAttemptsLimit; ++attempts) {
      const std::string label = std::to_string(attempts);
      if (ImGui::Selectable(label.c_str(), attempts == tab.max_attempts)) tab.max_attempts = attempts;
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  ImGui::TextUnformatted("(re-install + provision + validate per attempt)");
}

void draw_verdict(const station::ProductionResult& result) {
  gap(12);
  separator();
  gap(8);
  if (result.success && result.record_error) {
    // A good fob whose record is not in the journal yet: no plain success.
    text("PROVISIONED, NOT RECORDED", bold(22, colour::kProductionAlarm));
    gap(6);
    wrapped_text(station::record_verdict_text(*result.record_error), coloured(colour::kAlert));
    gap(8);
    text("The record waits in the journal's spool: check the journal's disk before the next fob.",
         bold(16, colour::kTryAgain));
  } else if (result.success) {
    text("PROVISIONED SUCCESSFULLY", bold(20, colour::kFobFound));
    gap(4);
    text("Remove the fob and place the next one.", coloured(colour::kNextFob));
  } else {
    text("PROVISIONING FAILED", bold(22, colour::kProductionAlarm));
    gap(6);
    if (!result.failed_at.empty()) text("Failed at: " + result.failed_at, coloured(colour::kFailedStep));
    if (result.error) {
      gap(4);
      wrapped_text(*result.error, coloured(colour::kAlert));
    }
    gap(8);
    text("Remove the fob and place the next one to try again.", bold(16, colour::kTryAgain));
  }
  gap(8);
  const auto rows = production_rows(result);
  grid("production_result_grid", rows);
}

}  // namespace

void draw_production_files_tab(StationApp& app) {
  ProductionTab& tab = app.production;
  heading("Production (Files)");
  description(
      "Provision key fobs from local container files via SCP03. Place a key fob on the reader to auto-provision.");
  draw_folder_rows(app, FolderRows::Production);
  gap(6);
  draw_attempts(tab);
  gap(12);
  separator();
  gap(8);

  ImGui::BeginChild("production_status", ImVec2(0, 520), false);
  const bool running = tab.running();
  if (!tab.steps.empty() || running) {
    draw_tracker(*tab.tracker);
    if (running) {
      gap(4);
      activity_row("Processing...", coloured(colour::kProductionBusy));
    }
  } else {
    activity_row("Waiting for key fob...");
    gap(8);
    text("Place a key fob on the reader. Processing starts automatically.");
  }
  if (tab.card_removed()) {
    gap(16);
    text("CARD REMOVED DURING PROCESSING", bold(22, colour::kProductionAlarm));
    gap(8);
    wrapped_text("The fob was removed before the process completed. Place the fob back and try again.",
                 coloured(colour::kErrorText));
  }
  if (const station::ProductionResult* result = tab.result()) draw_verdict(*result);
  ImGui::EndChild();
}

}  // namespace vx::app::ui
