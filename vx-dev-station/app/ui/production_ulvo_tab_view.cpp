/*
 * Draws the tab for provisioning from the key server: status, usage option, config path and
 * passphrase, then the connection's messages above the step tracker and the last outcome. There is
 * no connect button: an edit of the passphrase is handed to the app's logic, and the panel below
 * shows what the tab's state has become. Inputs are handled before that panel is drawn, so it
 * reflects edits made in the same frame.
 */
#include "ui/production_ulvo_tab_view.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/pickers.hpp"
#include "ui/card_tab_view.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

constexpr float kFieldWidth = 400;

void draw_outcome(const provision::ProvisionSummary& summary) {
  const auto rows = ulvo_outcome_rows(summary);
  grid("ulvo_outcome_grid", rows);
  gap(6);
  if (ImGui::CollapsingHeader("Audit record (JSON)")) {
    if (ImGui::Button("Copy")) ImGui::SetClipboardText(summary.audit_json.c_str());
    // The fixed height makes a long record scroll inside its own box instead of stretching the
    // table; width 0 takes what the column has left.
    ImGui::BeginChild("ulvo_audit_json", ImVec2(0, 180), true, ImGuiWindowFlags_HorizontalScrollbar);
    text(summary.audit_json, mono(11));
    ImGui::EndChild();
  }
}

void draw_server_panel(const UlvoTab& tab) {
  // Prompt, error and status are tested separately, so several can show at once. A busy status is
  // drawn as an activity row, an idle one as plain text, and an empty idle one not at all.
  const UlvoPanel panel = ulvo_panel(tab);
  if (panel.prompt) text("Enter config path and key passphrase to connect.");
  if (panel.error) wrapped_text(*panel.error, coloured(colour::kConnectError));
  if (panel.status_busy) {
    activity_row(panel.status);
  } else if (!panel.status.empty()) {
    wrapped_text(panel.status);
  }
  gap(4);
  // The flow's steps beside the fob's rows: both fit the window's height.
  if (ImGui::BeginTable("ulvo_detail", 2, ImGuiTableFlags_SizingStretchSame)) {
    ImGui::TableNextColumn();
    draw_tracker(*tab.tracker);
    ImGui::TableNextColumn();
    if (tab.outcome) draw_outcome(*tab.outcome);
    ImGui::EndTable();
  }
}

}  // namespace

void draw_production_ulvo_tab(StationApp& app) {
  UlvoTab& tab = app.ulvo;
  heading("Production (ULVO)");
  description("Connect to the Heliot PXS to request seeds and generate crypto containers.");
  draw_tab_status(app, ulvo_verdict(tab), ulvo_activity(tab, app.nfc));

  // ImGui edits a plain bool, so the shared flag is loaded into a local and stored back only in a
  // frame where the box is toggled.
  bool report_usage = tab.report_usage->load();
  if (ImGui::Checkbox("Report Usage (after provisioning, sends container UUID to ULVO)", &report_usage)) {
    tab.report_usage->store(report_usage);
  }
  gap(8);

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Config:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(kFieldWidth);
  ImGui::InputTextWithHint("##ulvo_config", "path to ulvo-config.toml", &tab.config_path);
  ImGui::SameLine();
  if (ImGui::Button("Browse...")) {
    // A picker that returns no file leaves the typed path as it was.
    if (auto file = pick_file("toml")) tab.config_path = std::move(*file);
  }
  gap(2);

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Key passphrase:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(kFieldWidth);
  // The status at the top was drawn before this call, so any change the edit makes to it shows
  // from the next frame.
  if (secret_input("##ulvo_passphrase", "enter passphrase to connect", tab.passphrase)) ulvo_passphrase_edited(app);

  gap(4);
  separator();
  gap(4);
  draw_server_panel(tab);
}

}  // namespace vx::app::ui
