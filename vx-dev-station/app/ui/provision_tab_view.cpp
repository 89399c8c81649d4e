/*
 * Draws one frame of the Provision tab from StationApp. The run's status comes first, then the
 * folder rows, the container preview and the run detail. What the preview shows depends on the
 * alternative held in app.preview, while the run parts read app.provision. The two buttons act on
 * the app before the preview is drawn, so a change they make to app.preview shows in the same
 * frame.
 */
#include "ui/provision_tab_view.hpp"

#include <imgui.h>

#include <type_traits>

#include "ui/card_tab_view.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

void draw_preview_grid(const ContainerPreview& preview) {
  // Pushed whether or not the table opens, so the matching pop stands outside the if; EndTable
  // belongs inside it, since ImGui wants it only after BeginTable returned true.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5, 2));
  if (ImGui::BeginTable("container_preview_grid", 4, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableNextRow();
    for (const char* header : {"Field", "DGI", "Enc", "Data (hex)"}) {
      ImGui::TableNextColumn();
      text(header, bold());
    }
    for (const auto& row : preview.rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text(row.field);
      ImGui::TableNextColumn();
      text(row.dgi);
      ImGui::TableNextColumn();
      text(row.encrypted ? "DEK" : "plain");
      ImGui::TableNextColumn();
      text(row.data, mono(11));
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void draw_preview(const PreviewState& state) {
  if (std::holds_alternative<preview::None>(state)) return;
  gap(6);
  separator();
  if (const auto* loading = std::get_if<preview::Loading>(&state)) {
    activity_row("Reading " + loading->folder + "\xE2\x80\xA6");
    return;
  }
  if (const auto* error = std::get_if<preview::Error>(&state)) {
    wrapped_text("Preview error: " + error->text, coloured(colour::kAlert));
    return;
  }
  // None, Loading and Error have returned by now; std::get would throw if the state held yet
  // another alternative.
  const auto& preview = std::get<ContainerPreview>(state);
  text("Container Preview", bold());
  gap(4);
  // At least two hex digits: key version 5 reads 0x05.
  text(fmt::format("Transaction: {}  |  Key version: 0x{:02X}", preview.transaction, preview.key_version));
  gap(4);
  draw_preview_grid(preview);
}

}  // namespace

void draw_provision_tab(StationApp& app) {
  heading("Provision");
  description(
      "Hardware provisioning via SCP03 (C-MAC) on real key fob. Place a key fob on the reader to auto-provision. "
      "Uses A73C static keys. Transitions card to FACTORY state.");
  draw_tab_status(app, run_verdict(app.provision), provision_activity(app.provision, app.nfc));
  draw_folder_rows(app, FolderRows::Provision);
  gap(4);
  if (ImGui::Button("Use parent of container")) use_parent_of_container(app);
  ImGui::SameLine();
  if (ImGui::Button("Refresh preview")) refresh_container_preview(app);
  draw_preview(app.preview);
  gap(8);
  separator();
  draw_run_detail(app.provision);
}

}  // namespace vx::app::ui
