/*
 * Draws the verdict as text on a filled band, with any reason given below it. The band's height is
 * known only once its text is laid out, so the text goes first into the upper draw channel and the
 * fill afterwards into the lower one. Merging the channels then puts the fill beneath the text.
 */
#include "ui/verdict_band.hpp"

#include <imgui.h>

#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

constexpr float kPadding = 12;

}  // namespace

void draw_verdict_band(const Verdict& verdict) {
  const Rgb fill = verdict_fill(verdict);
  const TextStyle line = bold(kBandLineSize, colour::kBandText);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::BeginGroup();
  ImGui::Indent(kPadding);
  // ImGui adds its item spacing after the gap: with a spacing of 4 the gap is 8, and the text
  // starts 12 down.
  gap(kPadding - ImGui::GetStyle().ItemSpacing.y);
  text(verdict_word(verdict), bold(kVerdictSize, colour::kBandText));
  ImGui::SameLine(0, 2 * kPadding);
  ImGui::BeginGroup();
  gap(2);
  text(verdict.title, line);
  if (!verdict.chip_uid.empty()) text("Chip UID: " + verdict.chip_uid, {Face::Mono, 18, colour::kBandText});
  ImGui::EndGroup();
  wrapped_text(verdict.action, line);
  gap(kPadding - ImGui::GetStyle().ItemSpacing.y);
  ImGui::Unindent(kPadding);
  ImGui::EndGroup();
  draw->ChannelsSetCurrent(0);
  // Across the whole content width, whatever the texts' own width.
  const ImVec2 min = ImGui::GetItemRectMin();
  // The content region is relative to the window, so the window position is added to get the
  // screen coordinates AddRectFilled takes.
  const ImVec2 max(ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowPos().x - ImGui::GetScrollX(),
                   ImGui::GetItemRectMax().y);
  draw->AddRectFilled(min, max, IM_COL32(fill.r, fill.g, fill.b, 255), 4.0F);
  draw->ChannelsMerge();
  if (!verdict.reason.empty()) {
    gap(4);
    wrapped_text(verdict.reason, coloured(colour::kErrorText));
  }
}

}  // namespace vx::app::ui
