/*
 * Draws the side panel each frame: the product name, a caution line in Fast line mode, then the
 * tabs in three groups. The entry matching app.tab is highlighted, and a click goes through
 * select_tab.
 */
#include "ui/tab_list.hpp"

#include <imgui.h>

#include <initializer_list>
#include <string>

#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

void tab_entries(StationApp& app, std::initializer_list<Tab> tabs) {
  for (const Tab tab : tabs) {
    // Selectable takes a null-terminated string, hence the copy. The label is also the entry's
    // ImGui ID, so labels must differ.
    const std::string label(tab_label(tab));
    if (ImGui::Selectable(label.c_str(), app.tab == tab)) select_tab(app, tab);
  }
}

void group_separator() {
  gap(4);
  separator();
  gap(4);
}

}  // namespace

void draw_tab_list(StationApp& app) {
  gap(8);
  text("Pelmark", bold(kHeadingSize, colour::kHeading));
  // The station's line mode, on every tab, when it is not the standard one.
  if (app.line_mode == station::LineMode::Fast) text("Fast line mode", bold(0, colour::kCaution));
  gap(8);
  tab_entries(app, {Tab::NfcInfo});
  group_separator();
  tab_entries(app, {Tab::Provision, Tab::Validate, Tab::Reinstall});
  group_separator();
  tab_entries(app, {Tab::ProductionFiles, Tab::ProductionUlvo, Tab::Journal});
}

}  // namespace vx::app::ui
