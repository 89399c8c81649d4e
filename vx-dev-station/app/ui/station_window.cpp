/*
 * Draws one frame of the station window as three fixed ImGui windows that tile the work area, then
 * the prompts over them. The log region's height is worked out first, because the tab list and the
 * central region share what it leaves. The central region hands over to draw_tab_content, which
 * picks the view by app.tab. The close and PIN prompts come last, outside all three regions.
 */
#include "ui/station_window.hpp"

#include <imgui.h>

#include "ui/journal_tab_view.hpp"
#include "ui/log_panel.hpp"
#include "ui/nfc_info_tab_view.hpp"
#include "ui/pin_prompt_view.hpp"
#include "ui/production_files_tab_view.hpp"
#include "ui/production_ulvo_tab_view.hpp"
#include "ui/provision_tab_view.hpp"
#include "ui/reinstall_tab_view.hpp"
#include "ui/tab_list.hpp"
#include "ui/validate_tab_view.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

// The regions are placed by code each frame, so the user can't move or resize them and no position
// is saved. NoBringToFrontOnFocus keeps a click in one from raising it over other windows.
constexpr ImGuiWindowFlags kRegionFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings |
                                          ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoResize;
constexpr float kCentralMargin = 8;

// The switch has no default, so a Tab value without a case leaves the region empty.
void draw_tab_content(StationApp& app, RepaintSchedule& /*repaint*/) {
  switch (app.tab) {
    case Tab::NfcInfo: draw_nfc_info_tab(app.nfc, pin_wait_line(app.pin_entry)); break;
    case Tab::Provision: draw_provision_tab(app); break;
    case Tab::Reinstall: draw_reinstall_tab(app); break;
    case Tab::Validate: draw_validate_tab(app); break;
    case Tab::ProductionFiles: draw_production_files_tab(app); break;
    case Tab::ProductionUlvo: draw_production_ulvo_tab(app); break;
    case Tab::Journal: draw_journal_tab(app); break;
  }
}

// "A fob is being written. Close anyway?" over the whole window, while it is asked.
void draw_close_prompt(StationApp& app) {
  constexpr const char* kId = "Close the station?";
  if (!app.closing.asking) return;
  // Opened once when the question starts; on later frames the popup is already open and is just
  // drawn.
  if (!ImGui::IsPopupOpen(kId)) ImGui::OpenPopup(kId);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // The pivot of 0.5, 0.5 puts the popup's own middle on the centre, and Always repeats this each
  // frame, so it stays centred when the window is resized.
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5F, 0.5F));
  if (ImGui::BeginPopupModal(kId, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    text(kCloseWhileWriting);
    gap(8);
    if (ImGui::Button("Close anyway")) {
      close_anyway(app);
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    // Escape takes the same path as Keep open.
    if (ImGui::Button("Keep open") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
      keep_open(app);
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

}  // namespace

void draw_station(StationApp& app, RepaintSchedule& repaint) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 origin = viewport->WorkPos;
  const ImVec2 size = viewport->WorkSize;
  const float bottom_height = log_panel_height(app.log->size());
  // In a work area of 1280 by 800 with a log panel of 200, the upper regions are 600 high; the tab
  // list takes 180 of the width and the central region the other 1100.
  const float upper_height = size.y - bottom_height;

  ImGui::SetNextWindowPos(ImVec2(origin.x, origin.y + upper_height));
  ImGui::SetNextWindowSize(ImVec2(size.x, bottom_height));
  ImGui::Begin("##log_region", nullptr, kRegionFlags);
  draw_log_panel(*app.log);
  ImGui::End();

  ImGui::SetNextWindowPos(origin);
  ImGui::SetNextWindowSize(ImVec2(kTabListWidth, upper_height));
  ImGui::Begin("##tab_region", nullptr, kRegionFlags);
  draw_tab_list(app);
  ImGui::End();

  // Begin reads the window padding, so the push must come before it; the pop after End leaves the
  // prompts with the usual padding.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kCentralMargin, kCentralMargin));
  ImGui::SetNextWindowPos(ImVec2(origin.x + kTabListWidth, origin.y));
  ImGui::SetNextWindowSize(ImVec2(size.x - kTabListWidth, upper_height));
  // NoDecoration includes NoScrollbar; taking that bit out lets a tab taller than the region show
  // a scrollbar, unlike the log and tab regions.
  ImGui::Begin("##central_region", nullptr, kRegionFlags & ~ImGuiWindowFlags_NoScrollbar);
  draw_tab_content(app, repaint);
  ImGui::End();
  ImGui::PopStyleVar();

  draw_close_prompt(app);
  draw_pin_prompt(app);
}

}  // namespace vx::app::ui
