/*
 * Draws the Production (ULVO) tab from app.ulvo: the usage checkbox, the config path, the key
 * passphrase and a scrolling panel with the connection and fob state. The fields edit UlvoTab
 * directly, and a changed passphrase is reported through ulvo_passphrase_edited. In the other
 * direction, passphrase_editor_stale tells this view to wipe ImGui's copy of the passphrase before
 * drawing the field.
 */
#include "ui/ulvo_tab_view.hpp"

#include <cstring>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "core/pickers.hpp"
#include "ui/card_widgets.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

// Overwrites by Capacity and not by Size, since characters of a longer earlier text can remain
// past the current end. A vector that never allocated has null Data and is skipped.
template <class T>
void zero(ImVector<T>& buffer) {
  if (buffer.Data != nullptr) std::memset(buffer.Data, 0, static_cast<std::size_t>(buffer.Capacity) * sizeof(T));
}

// Ends the editing of a secret field: the toolkit's own copies of its text (edit buffers and
// undo store) are zeroed first, then the field lets go.
void end_secret_editing(ImGuiID id) {
  // ImGui keeps one edit state for its text fields and returns it here only when it belongs to
  // this id, so another field's text is left alone.
  if (ImGuiInputTextState* state = ImGui::GetInputTextState(id)) {
    zero(state->TextW);
    zero(state->TextA);
    zero(state->InitialTextA);
    std::memset(state->Stb.undostate.undo_char, 0, sizeof state->Stb.undostate.undo_char);
    state->CurLenW = state->CurLenA = 0;
  }
  // Focus is dropped only if this field has it, so work in another field is not interrupted.
  if (ImGui::GetActiveID() == id) ImGui::ClearActiveID();
}

constexpr float kFieldWidth = 400;

void draw_outcome(const provision::ProvisionSummary& summary) {
  gap(4);
  if (summary.success) {
    text(fmt::format("Provisioning OK -- {} APDUs", summary.apdu_count), coloured(colour::kServerOk));
  } else {
    // A failure without an error text still gets its line, with ? in place of the reason.
    wrapped_text(fmt::format("Provisioning FAILED at {}: {}", summary.stage_name, summary.error.value_or("?")),
                 coloured(colour::kServerFailed));
  }
  // The grid appears when at least one of the three optional values is there, and the UID row
  // comes with it: an outcome with a FESN alone gives two rows.
  if (!summary.fesn.empty() || !summary.spid.empty() || summary.sleep_mode_line) {
    std::vector<GridRow> rows{{"UID:", summary.fob_uid, mono()}};
    if (!summary.fesn.empty()) rows.push_back({"FESN:", summary.fesn, mono()});
    if (!summary.spid.empty()) rows.push_back({"SPID:", summary.spid, mono()});
    if (summary.sleep_mode_line) rows.push_back({"Power saving:", *summary.sleep_mode_line, mono()});
    grid("ulvo_outcome_grid", rows);
  }
  if (ImGui::CollapsingHeader("Audit record (JSON)")) {
    if (ImGui::Button("Copy")) ImGui::SetClipboardText(summary.audit_json.c_str());
    ImGui::BeginChild("ulvo_audit_json", ImVec2(0, 180), true, ImGuiWindowFlags_HorizontalScrollbar);
    text(summary.audit_json, mono(11));
    ImGui::EndChild();
  }
}

void draw_server_status(const UlvoTab& tab) {
  if (!tab.connection && !tab.error && !tab.connecting) text("Enter config path and key passphrase to connect.");
  if (tab.error) wrapped_text(*tab.error, coloured(colour::kConnectError));
  if (tab.connecting) {
    activity_row(tab.status);
  } else if (!tab.status.empty()) {
    wrapped_text(tab.status);
  }
  gap(4);
  draw_tracker(*tab.tracker);
  if (tab.outcome) draw_outcome(*tab.outcome);
  // The waiting row needs a connection, no outcome and an empty tracker, so it goes as soon as the
  // tracker has something to show.
  if (tab.connection && tab.connected && !tab.outcome && tab.tracker->snapshot().empty()) {
    gap(8);
    activity_row("Waiting for key fob...");
  }
}

}  // namespace

void draw_ulvo_tab(StationApp& app) {
  UlvoTab& tab = app.ulvo;
  heading("Production (ULVO)");
  description("Connect to the Heliot PXS to request seeds and generate crypto containers.");

  ImGui::Checkbox("Report Usage (after provisioning, sends container UUID to ULVO)", &tab.report_usage);
  // The checkbox edits a plain bool; its value is stored into the flag on every frame, changed or
  // not, so the flag follows without a separate change handler.
  tab.report_usage_flag->store(tab.report_usage);
  gap(8);

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Config:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(kFieldWidth);
  ImGui::InputTextWithHint("##ulvo_config", "path to ulvo-config.toml", &tab.config_path);
  ImGui::SameLine();
  if (ImGui::Button("Browse...")) {
    // When pick_file returns nothing, the path typed so far stays.
    if (auto file = pick_file("toml")) tab.config_path = std::move(*file);
  }
  gap(2);

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Key passphrase:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(kFieldWidth);
  // Named once because GetID must hash the same string on the same ID stack as the field drawn
  // below; otherwise the wipe would miss that field.
  constexpr const char* kPassphraseField = "##ulvo_passphrase";
  if (tab.passphrase_editor_stale) {
    // Before the field is drawn: a field still being edited writes its own copy back.
    end_secret_editing(ImGui::GetID(kPassphraseField));
    // Cleared once handled, or every later frame would throw the user out of the field while
    // typing.
    tab.passphrase_editor_stale = false;
  }
  if (ImGui::InputTextWithHint(kPassphraseField, "enter passphrase to connect", &tab.passphrase,
                               ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo)) {
    ulvo_passphrase_edited(app);
  }

  gap(4);
  separator();
  gap(4);
  // Size 0, 0 takes the space left, so a long status scrolls here while the fields above stay in
  // place.
  ImGui::BeginChild("ulvo_panel_scroll", ImVec2(0, 0), false);
  draw_server_status(tab);
  ImGui::EndChild();
}

}  // namespace vx::app::ui
