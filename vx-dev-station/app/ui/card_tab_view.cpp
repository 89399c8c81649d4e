/*
 * Draws the parts that the card tabs have in common, afresh on each frame, from state held in
 * StationApp and RunTab. Typed folder paths go straight into the app's strings, while a folder
 * picked with Browse goes through the choose functions. Stage and tracker entries are first turned
 * into styled lines, and draw_line puts them on screen. The run detail picks its content from the
 * kind of run state and reuses the framed stage list for it.
 */
#include "ui/card_tab_view.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <type_traits>

#include "core/pickers.hpp"
#include "core/reinstall_tab.hpp"
#include "ui/fonts.hpp"
#include "ui/verdict_band.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

constexpr float kFieldWidth = 500;
constexpr const char* kContainerHint = "FESN-SPID dir with *_private.der, *_public.der";
constexpr const char* kProductionContainerHint = "per-fob container directory";
constexpr const char* kCertsHint = "factory certs dir (ica_cert.der + cms_root_cert.der) - required";

// "Label:  [Browse...] [text field]"; true when Browse chose a folder (in `chosen`).
bool folder_row(const char* id, const char* label, const char* hint, std::string& text, std::string& chosen) {
  // Both rows use the same labels for their button and text field, so the pushed id is what keeps
  // the widgets apart for ImGui.
  ImGui::PushID(id);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  ImGui::SameLine();
  bool picked = false;
  if (ImGui::Button("Browse...")) {
    // When the dialog yields no folder, the row returns false and leaves both strings as they
    // were.
    if (auto folder = pick_folder()) {
      chosen = std::move(*folder);
      picked = true;
    }
  }
  ImGui::SameLine();
  ImGui::SetNextItemWidth(kFieldWidth);
  // Typing edits the caller's string in place and does not make the row return true; only Browse
  // does.
  ImGui::InputTextWithHint("##path", hint, &text);
  ImGui::PopID();
  return picked;
}

void stage_block(const std::vector<StageEntry>& stages) {
  // Returning early also leaves out the separator and gaps, which would otherwise stand alone
  // above the summary.
  if (stages.empty()) return;
  draw_stage_list(stages);
  gap(6);
  separator();
  gap(4);
}

}  // namespace

void draw_folder_rows(StationApp& app, FolderRows kind) {
  const bool provision = kind == FolderRows::Provision;
  // Shared by both rows. The first may move it away, but folder_row assigns it again before it
  // returns true, so the second never reads the moved-from value.
  std::string chosen;
  if (folder_row("container", "Container folder:", provision ? kContainerHint : kProductionContainerHint,
                 app.container_folder, chosen)) {
    choose_container_folder(app, std::move(chosen), provision);
  }
  gap(6);
  if (folder_row("certs", "Certificates folder:", kCertsHint, app.certs_folder, chosen)) {
    choose_certs_folder(app, std::move(chosen), provision);
  }
}

void draw_line(const StyledLine& line) {
  // Indent must not be called with 0, which ImGui takes as its default indent width rather than
  // none; the Unindent below repeats the test so that the two stay paired.
  if (line.indent > 0) ImGui::Indent(line.indent);
  wrapped_text(line.text, line.style);  // a long failure wraps within its column
  if (line.indent > 0) ImGui::Unindent(line.indent);
}

void draw_stage_list(std::span<const StageEntry> stages) {
  if (stages.empty()) return;
  const ImGuiStyle& style = ImGui::GetStyle();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The frame's size is known only once the lines are laid out, yet it has to lie beneath them.
  // The lines therefore go to channel 1 first, the background and border to channel 0 afterwards,
  // and the merge puts channel 0 at the bottom.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  // The group makes all the lines one item, whose rectangle is read back below. It begins before
  // the indent, so its left edge stays outside the text's padding.
  ImGui::BeginGroup();
  ImGui::Indent(style.FramePadding.x * 2);
  gap(2);
  for (const auto& entry : stages) draw_line(stage_line(entry));
  gap(2);
  ImGui::Unindent(style.FramePadding.x * 2);
  ImGui::EndGroup();
  draw->ChannelsSetCurrent(0);
  const ImVec2 min = ImGui::GetItemRectMin();
  // The right edge is the window's content edge, not the longest line's end, so the frame keeps
  // its width as stages come in. The content maximum is relative to the window, hence the added
  // window position.
  const ImVec2 max(ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowPos().x, ImGui::GetItemRectMax().y);
  draw->AddRectFilled(min, max, ImGui::GetColorU32(ImGuiCol_FrameBg), style.FrameRounding);
  draw->AddRect(min, max, ImGui::GetColorU32(ImGuiCol_Border), style.FrameRounding);
  draw->ChannelsMerge();
}

void draw_tracker(const station::StepTracker& tracker) {
  for (const auto& entry : tracker.snapshot()) draw_line(tracker_line(entry));
}

void draw_tab_status(const StationApp& app, const std::optional<Verdict>& verdict, std::string activity) {
  // A verdict wins over any activity text, and the gap below is drawn in either case.
  if (verdict) {
    draw_verdict_band(*verdict);
  } else if (const std::string line = tab_activity(app.pin_entry, std::move(activity)); !line.empty()) {
    activity_row(line, bold(kBandLineSize));
  }
  gap(8);
}

void draw_run_detail(const RunTab& run) {
  std::visit(
      [&](const auto& state) {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, run_state::Running>) {
          draw_stage_list(run.stages);
        } else if constexpr (std::is_same_v<State, run_state::Idle>) {
          text("Ready.");
        } else if constexpr (std::is_same_v<State, run_state::Failed>) {
          stage_block(run.stages);
        } else {
          // Takes every state not named above and reads its summary, so a new state without that
          // member fails to compile here until it gets its own branch.
          stage_block(run.stages);
          const auto& summary = state.summary;
          const auto rows = run.tab == Tab::Reinstall ? reinstall_rows(summary) : summary_rows(summary);
          grid("summary_grid", rows);
          // Leaves only the lambda, skipping the audit record on the Re-install tab.
          if (run.tab == Tab::Reinstall) return;
          gap(6);
          if (ImGui::CollapsingHeader("Audit record (JSON)")) {
            ImGui::BeginChild("audit_json", ImVec2(0, 220), true, ImGuiWindowFlags_HorizontalScrollbar);
            text(summary.audit_json, mono(11));
            ImGui::EndChild();
          }
        }
      },
      run.state);
}

}  // namespace vx::app::ui
