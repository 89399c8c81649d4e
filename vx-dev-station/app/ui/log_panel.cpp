/*
 * Draws the log strip: a title row with Copy and Clear, then a scrolling list of coloured lines.
 * The drawing function works on snapshots of the buffer, and its list takes its height from the
 * same helper that the panel's height function uses, so the two agree for the same number of
 * entries.
 */
#include "ui/log_panel.hpp"

#include <imgui.h>

#include <algorithm>

#include "core/log_view.hpp"
#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

constexpr float kMaxLogHeight = 200;
constexpr float kLogFontSize = 10;

float line_height() { return font_for(Face::Mono, kLogFontSize)->FontSize + ImGui::GetStyle().ItemSpacing.y; }

// Grows with the entries up to 200 pixels, then scrolls. The lower bound of 1 matters because
// ImGui reads a child height of 0 as "fill the remaining space".
float scroll_area_height(std::size_t entries) {
  return std::clamp(static_cast<float>(entries) * line_height() + ImGui::GetStyle().WindowPadding.y, 1.0F,
                    kMaxLogHeight);
}

}  // namespace

float log_panel_height(std::size_t entries) {
  const ImGuiStyle& style = ImGui::GetStyle();
  return style.WindowPadding.y * 2 + 4 + 2 + style.ItemSpacing.y * 4 + ImGui::GetFrameHeight() +
         scroll_area_height(entries);
}

void draw_log_panel(log::LogBuffer& buffer) {
  gap(4);
  separator();
  text("Log", bold());
  ImGui::SameLine();
  if (ImGui::Button("Copy")) ImGui::SetClipboardText(log_copy_text(buffer.snapshot()).c_str());
  ImGui::SameLine();
  if (ImGui::Button("Clear")) buffer.clear();

  // Copy under the lock, draw without it.
  const auto entries = buffer.snapshot();
  ImGui::BeginChild("log_lines", ImVec2(0, scroll_area_height(entries.size())), false,
                    ImGuiWindowFlags_HorizontalScrollbar);
  // Tested before new lines are laid out: someone who has scrolled up to read stays there, while a
  // view at the bottom follows.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  ImGui::PushFont(font_for(Face::Mono, kLogFontSize));
  // Only rows in view are formatted, which relies on all rows having equal height.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(entries.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const auto& entry = entries[static_cast<std::size_t>(i)];
      const Rgb colour = log_level_colour(entry.level);
      ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(colour.r, colour.g, colour.b, 255));
      const std::string line = log_line(entry);
      ImGui::TextUnformatted(line.c_str(), line.c_str() + line.size());
      ImGui::PopStyleColor();
    }
  }
  ImGui::PopFont();
  if (at_end) ImGui::SetScrollHereY(1.0F);
  ImGui::EndChild();
}

}  // namespace vx::app::ui
