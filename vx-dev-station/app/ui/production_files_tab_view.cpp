/*
 * Draws the tab for provisioning from container files, top to bottom: status, folder rows, attempt
 * limit, line mode, then the details of the run. No button here starts a run; the view reads the
 * production state held by the app, and its own code changes just the attempt limit. Until there
 * are steps to show, a hint takes the place of the details.
 */
#include "ui/production_files_tab_view.hpp"

#include <imgui.h>

#include <string>

#include "ui/card_tab_view.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

void draw_attempts(ProductionTab& tab) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Max attempts:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(60);
  const std::string current = std::to_string(tab.max_attempts);
  if (ImGui::BeginCombo("##prod_max_attempts", current.c_str())) {
    // The limit itself can be chosen: with a limit of 5 the list would offer 1 to 5. A choice is
    // written to the tab at once, while the closed box shows it from the next frame, as its label
    // was made before the list.
    for (int attempts = 1; attempts <= station::kMaxAttemptsLimit; ++attempts) {
      const std::string label = std::to_string(attempts);
      if (ImGui::Selectable(label.c_str(), attempts == tab.max_attempts)) tab.max_attempts = attempts;
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  ImGui::TextUnformatted("(re-install + provision + validate per attempt)");
}

void draw_line_mode(station::LineMode mode) {
  // Only the fast mode gets a line; any other leaves no gap.
  if (mode != station::LineMode::Fast) return;
  text("Fast line mode: one connection and one secure channel per attempt, one reset before the read-back "
       "(\"line_mode\" in the settings file)",
       coloured(colour::kCaution));
}

}  // namespace

void draw_production_files_tab(StationApp& app) {
  ProductionTab& tab = app.production;
  heading("Production (Files)");
  description(
      "Provision key fobs from local container files via SCP03. Place a key fob on the reader to auto-provision.");
  draw_tab_status(app, production_verdict(tab), production_activity(tab, app.nfc));
  draw_folder_rows(app, FolderRows::Production);
  gap(6);
  draw_attempts(tab);
  draw_line_mode(app.line_mode);
  gap(8);
  separator();
  gap(4);
  // Both conditions are needed: a run that has no steps yet still gets the table, and a finished
  // one keeps its steps on view.
  if (tab.steps.empty() && !tab.running()) {
    text("Place a key fob on the reader. Processing starts automatically.");
    return;
  }
  // The steps beside the read-back grid: both fit the window's height whatever the attempts.
  if (ImGui::BeginTable("production_detail", 2, ImGuiTableFlags_SizingStretchSame)) {
    ImGui::TableNextColumn();
    draw_tracker(*tab.tracker);
    ImGui::TableNextColumn();
    // The result is null until there is one to show, and the right column then stays empty beside
    // the tracker.
    if (const station::ProductionResult* result = tab.result()) {
      const auto rows = production_rows(*result);
      grid("production_result_grid", rows);
    }
    ImGui::EndTable();
  }
}

}  // namespace vx::app::ui
