/*
 * Draws the Provision, Re-install and Validate tabs afresh each frame from StationApp. Provision
 * and Re-install both show app.run through draw_run_result, so the same run and its stages appear
 * under either tab. Validate has its own state in app.validate and lays out its stages and result
 * itself.
 */
#include "ui/provision_tabs.hpp"

#include <imgui.h>

#include <type_traits>

#include "ui/card_widgets.hpp"
#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

constexpr Rgb kSucceeded{70, 200, 90};

// The header is an ordinary first row written cell by cell, so the number of names must match the
// 4 columns given to BeginTable; one more would start a new row.
void draw_preview_grid(const ContainerPreview& preview) {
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

// Draws nothing for None, not even the separator, so no empty section is left. Loading and Error
// each end in a message of their own, and the table is reached with a ContainerPreview alone.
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
  const auto& preview = std::get<ContainerPreview>(state);
  text("Container Preview", bold());
  gap(4);
  text(fmt::format("Transaction: {}  |  Key version: 0x{:02X}", preview.transaction, preview.key_version));
  gap(4);
  draw_preview_grid(preview);
}

// Puts the stages above a result, closed off by a separator. With no stages it draws nothing, so
// the result does not start under a stray line.
void stage_block(const std::vector<StageEntry>& stages) {
  if (stages.empty()) return;
  draw_stage_list(stages);
  gap(6);
  separator();
  gap(4);
}

// Shows the run by the alternative held in run.state. The generic lambda is instantiated for each
// alternative, and if constexpr drops the branches that would not compile for it, such as reading
// a summary from Idle.
void draw_run_result(const RunTab& run) {
  std::visit(
      [&](const auto& state) {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, run_state::Running>) {
          activity_row("Working...");
          gap(4);
          draw_stage_list(run.stages);
        } else if constexpr (std::is_same_v<State, run_state::Idle>) {
          text("Ready.");
        } else if constexpr (std::is_same_v<State, run_state::Failed>) {
          stage_block(run.stages);
          wrapped_text("[FAIL]  " + state.text, coloured(colour::kAlert));
        } else {
          // Whatever is none of the three states above lands here and must have a summary; an
          // alternative added to the variant without one fails to compile.
          stage_block(run.stages);
          const auto& summary = state.summary;
          if (summary.success) {
            text(" Provisioning succeeded", bold(0, kSucceeded));
          } else {
            text("[FAIL]  Provisioning failed", bold(0, colour::kAlert));
          }
          const auto rows = summary_rows(summary);
          grid("summary_grid", rows);
          if (summary.error) {
            gap(4);
            wrapped_text("Error: " + *summary.error, coloured(colour::kAlert));
          }
          gap(6);
          if (ImGui::CollapsingHeader("Audit record (JSON)")) {
            // EndChild is called whatever BeginChild returns, as ImGui requires. The fixed height
            // of 220 keeps a long record from stretching the tab; it scrolls inside instead.
            ImGui::BeginChild("audit_json", ImVec2(0, 220), true, ImGuiWindowFlags_HorizontalScrollbar);
            text(summary.audit_json, mono(11));
            ImGui::EndChild();
          }
        }
      },
      run.state);
}

}  // namespace

void draw_provision_tab(StationApp& app) {
  heading("Provision");
  description(
      "Hardware provisioning via SCP03 (C-MAC) on real key fob. Place a key fob on the reader to auto-provision. "
      "Uses A73C static keys. Transitions card to FACTORY state.");
  draw_folder_rows(app, FolderRows::Provision);
  gap(4);
  if (ImGui::Button("Use parent of container")) use_parent_of_container(app);
  ImGui::SameLine();
  if (ImGui::Button("Refresh preview")) refresh_container_preview(app);
  draw_preview(app.preview);
  gap(10);
  activity_row(provision_activity(app.run, app.nfc));
  gap(8);
  separator();
  draw_run_result(app.run);
}

void draw_reinstall_tab(StationApp& app) {
  heading("Re-install Applet");
  description(
      "Deletes the existing key fob applet instance via SCP03 and reinstalls a fresh default-selected instance. "
      "Recovers from any state including FACTORY.");
  activity_row(reinstall_activity(app.run, app.nfc));
  gap(8);
  separator();
  draw_run_result(app.run);
}

void draw_validate_tab(StationApp& app) {
  const ValidateTab& tab = app.validate;
  heading("Validate");
  description(
      "Reads back certificates/FESN/SPID from the fob and verifies the ECDSA signature. The fob must already be "
      "provisioned and in FACTORY state.");
  // A check counts as running for as long as tab.messages holds a value.
  const bool running = tab.messages.has_value();
  // Stages stay listed after the check ends, so the waiting text needs all three: nothing running,
  // no stages and no result.
  if (running || !tab.stages.empty()) {
    draw_stage_list(tab.stages);
    if (running) {
      gap(4);
      activity_row("Processing...");
    }
  } else if (!tab.result) {
    activity_row("Waiting for key fob...");
    gap(8);
    text("Place a provisioned key fob on the reader.");
  }
  // Tested apart from the branches above, so the result appears below the stages and does not
  // replace them.
  if (tab.result) {
    const auto& result = *tab.result;
    gap(12);
    separator();
    gap(8);
    if (result.passed) {
      text("VALIDATION PASSED", coloured(colour::kValidGreen, 22));
    } else {
      text("VALIDATION FAILED", coloured(colour::kValidRed, 22));
      if (result.error) wrapped_text(*result.error, coloured(colour::kRunError));
    }
    gap(8);
    const auto rows = validation_rows(result);
    grid("validate_result_grid", rows, 10, 4);
    // Asked for once the check is over and while the reader is in some state other than
    // WaitingForCard; with no card there is nothing to remove.
    if (!running && !std::holds_alternative<station::nfc::WaitingForCard>(app.nfc)) {
      gap(8);
      text("Remove the fob to reset.");
    }
  }
}

}  // namespace vx::app::ui
