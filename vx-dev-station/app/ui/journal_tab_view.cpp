/*
 * Draws the production journal: a period choice, summary figures, charts, a table of the latest
 * operations and a window with one operation's audit record. It works only on what JournalTab
 * holds at that moment; clicks and edits are handed to the journal functions, which own the reads.
 * The period row comes first, and nothing below it is drawn until a first result exists, because
 * the later parts dereference that result. Figures of an earlier period stay on screen while a new
 * read is under way.
 */
#include "ui/journal_tab_view.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/look.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {


constexpr Rgb kPassed = colour::kValidGreen;
constexpr Rgb kFailed = colour::kValidRed;
// The whole height of the hour chart, labels included; the bars get this less two lines of text.
constexpr float kChartHeight = 130;
constexpr float kHistogramHeight = 90;
constexpr float kOperationsHeight = 280;

ImU32 colour_u32(Rgb colour) { return IM_COL32(colour.r, colour.g, colour.b, 255); }

struct PeriodChoice {
  journal::PeriodPreset preset;
  const char* label;
};
// The order here is the order of the radio buttons.
constexpr PeriodChoice kPeriods[] = {
    {journal::PeriodPreset::Shift, "This shift"},
    {journal::PeriodPreset::Today, "Today"},
    {journal::PeriodPreset::Week, "7 days"},
    {journal::PeriodPreset::All, "All"},
};

void draw_period_row(JournalTab& tab) {
  ImGui::AlignTextToFramePadding();
  text("Period:", bold());
  for (const auto& choice : kPeriods) {
    ImGui::SameLine();
    // ImGui reports a click on the button that is already selected too, so choose_journal_period
    // may be called with the current period.
    if (ImGui::RadioButton(choice.label, tab.period == choice.preset)) choose_journal_period(tab, choice.preset);
  }
  ImGui::SameLine(0, 20);
  if (ImGui::Button("Refresh")) ask_journal_figures(tab);
  if (tab.reading()) {
    ImGui::SameLine(0, 12);
    activity_row("Reading the journal...");
  }
}

// "HH:MM" of a local label "YYYY-MM-DD HH:MM".
std::string clock_of(const std::string& label) { return label.size() > 11 ? label.substr(11) : label; }

void legend_entry(Rgb colour, const char* label) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // A square of 0.7 of the line height, centred on the line: with 14 px text it is 9.8 px wide and
  // starts 2.1 px down.
  const float size = ImGui::GetTextLineHeight() * 0.7F;
  const float top = at.y + (ImGui::GetTextLineHeight() - size) * 0.5F;
  draw->AddRectFilled(ImVec2(at.x, top), ImVec2(at.x + size, top + size), colour_u32(colour));
  // Shapes on the draw list do not move the cursor, so the dummy item reserves the square's room
  // plus 4 px before the label.
  ImGui::Dummy(ImVec2(size + 4, ImGui::GetTextLineHeight()));
  ImGui::SameLine(0, 0);
  text(label);
}

// Passed (below) and failed (above) stacked per hour; hours without fobs as empty bars.
void draw_hour_chart(const JournalFigures& figures) {
  text("Fobs per hour", bold());
  ImGui::SameLine(0, 16);
  legend_entry(kPassed, "passed");
  ImGui::SameLine(0, 12);
  legend_entry(kFailed, "failed");
  if (figures.hours_left_out > 0) {
    ImGui::SameLine(0, 12);
    text(fmt::format("(the last {} hours; {} older ones not shown)", figures.hours.size(), figures.hours_left_out),
         coloured(colour::kMuted));
  }
  // Beyond this return there is at least one hour, which the division by the number of bars relies
  // on.
  if (figures.hours.empty()) {
    text("No fobs in this period.", coloured(colour::kMuted));
    return;
  }
  const float line = ImGui::GetTextLineHeight();
  // Room for a scale label of four digits to the left of the bars.
  const float axis_width = ImGui::CalcTextSize("0000").x + 6;
  const float width = std::max(ImGui::GetContentRegionAvail().x - axis_width, 100.0F);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 plot(origin.x + axis_width, origin.y + line * 0.5F);
  // Half a line above the plot leaves room for the top scale label, and the other one and a half
  // lines below it hold the clock times or dates.
  const float plot_height = kChartHeight - line * 2;
  // Claims the chart's area in the layout, since what follows is painted straight onto the draw
  // list, and provides the hover test for the tooltips.
  ImGui::InvisibleButton("##fobs_per_hour", ImVec2(axis_width + width, kChartHeight));
  const bool hovered = ImGui::IsItemHovered();

  ImDrawList* draw = ImGui::GetWindowDrawList();
  // At least 1, so a period whose hours are all empty does not divide by zero in height_of.
  const std::size_t scale = std::max<std::size_t>(figures.busiest_hour, 1);
  const float bottom = plot.y + plot_height;
  const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  const std::string top_label = std::to_string(scale);
  draw->AddText(ImVec2(origin.x, plot.y - line * 0.5F), text_colour, top_label.c_str());
  draw->AddText(ImVec2(origin.x, bottom - line * 0.5F), text_colour, "0");
  draw->AddLine(ImVec2(plot.x, bottom), ImVec2(plot.x + width, bottom), text_colour);

  const auto count = static_cast<float>(figures.hours.size());
  const float slot = width / count;
  // A fifth of the slot, at most 6 px, and none for slots of 6 px or less, where it would eat into
  // the bar: a 30 px slot gives a 6 px gap, a 10 px slot 2 px.
  const float gap_x = slot > 6 ? std::min(slot * 0.2F, 6.0F) : 0.0F;
  // Up to a day and a half: the clock time every few bars, as many as fit under the chart;
  // longer: the date at each local midnight that has room.
  const bool by_day = figures.hours.size() > 36;
  const float label_width = ImGui::CalcTextSize("00:00").x + 10;
  // Rounded up so that labels never overlap: with 720 px for 24 hours a slot is 30 px, and a label
  // 45 px wide then goes under every second bar.
  const std::size_t label_every = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(label_width / slot)));
  float next_label_x = plot.x;
  const float mouse_x = ImGui::GetIO().MousePos.x;
  for (std::size_t i = 0; i < figures.hours.size(); ++i) {
    const HourBar& bar = figures.hours[i];
    const float left = plot.x + slot * static_cast<float>(i) + gap_x * 0.5F;
    const float right = left + slot - gap_x;
    const auto height_of = [&](std::size_t fobs) {
      return plot_height * static_cast<float>(fobs) / static_cast<float>(scale);
    };
    // The mask lowers only the alpha byte, from 0xFF to 0x60, so the empty slot shows as a faint
    // column behind the bars.
    draw->AddRectFilled(ImVec2(left, plot.y), ImVec2(right, bottom), colour_u32(colour::kEmptyHourBar) & 0x60FFFFFF);
    // Failed fobs stand on top of the passed ones. With a scale of 10 and a 100 px plot, 6 passed
    // and 2 failed reach 60 and 80 px. The stack stays inside the plot as long as busiest_hour is
    // no less than an hour's passed and failed together.
    const float passed_top = bottom - height_of(bar.passed);
    const float failed_top = passed_top - height_of(bar.failed);
    if (bar.passed > 0) draw->AddRectFilled(ImVec2(left, passed_top), ImVec2(right, bottom), colour_u32(kPassed));
    if (bar.failed > 0) draw->AddRectFilled(ImVec2(left, failed_top), ImVec2(right, passed_top), colour_u32(kFailed));
    if (by_day) {
      // A midnight is skipped when the last date still takes up its room: at 1 px per hour the
      // days are 24 px apart, so with 45 px labels every second one is written.
      if (clock_of(bar.label) == "00:00" && left >= next_label_x && bar.label.size() >= 10) {
        const std::string date = bar.label.substr(5, 5);  // "MM-DD"
        draw->AddText(ImVec2(left, bottom + 2), text_colour, date.c_str());
        draw->AddLine(ImVec2(left, bottom), ImVec2(left, bottom + 3), text_colour);
        next_label_x = left + label_width;
      }
    } else if (i % label_every == 0) {
      const std::string label = clock_of(bar.label);
      draw->AddText(ImVec2(left, bottom + 2), text_colour, label.c_str());
    }
    // Adding half the gap on each side gives back the full slot. The range excludes its right end,
    // so neighbouring slots meet without overlap and the pointer picks one bar even between two.
    if (hovered && mouse_x >= left - gap_x * 0.5F && mouse_x < right + gap_x * 0.5F) {
      ImGui::SetTooltip("%s\n%zu passed, %zu failed", bar.label.c_str(), bar.passed, bar.failed);
    }
  }
}

void draw_stage_failures(const JournalFigures& figures) {
  text("Failures by stage", bold());
  if (figures.stages.empty()) {
    text("No failures in this period.", coloured(colour::kMuted));
    return;
  }
  // Pushed and popped outside the table's condition, so the style stack stays balanced when
  // BeginTable returns false.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 3));
  if (ImGui::BeginTable("journal_stage_failures", 4,
                        ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH)) {
    ImGui::TableSetupColumn("Failed at");
    ImGui::TableSetupColumn("Operations");
    ImGui::TableSetupColumn("Fobs");
    ImGui::TableSetupColumn("Most common error", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    for (const auto& stage : figures.stages) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text(stage.stage.empty() ? std::string("(no stage)") : stage.stage, coloured(colour::kAlert));
      ImGui::TableNextColumn();
      text(std::to_string(stage.operations));
      ImGui::TableNextColumn();
      text(std::to_string(stage.fobs));
      ImGui::TableNextColumn();
      // Wraps in the stretched last column, so a long error makes its row taller instead of
      // widening the table.
      wrapped_text(stage.top_error.empty()
                       ? std::string("-")
                       : fmt::format("{} ({}x)", stage.top_error, stage.top_error_operations));
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void draw_time_histogram(const JournalFigures& figures) {
  text("Time per fob", bold());
  if (figures.time_histogram.empty()) {
    text("No timed fobs in this period.", coloured(colour::kMuted));
    return;
  }
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, colour_u32(colour::kHistogram));
  // The scale starts at 0, so bar heights compare as true proportions; FLT_MAX lets ImGui take the
  // upper end from the tallest bin.
  ImGui::PlotHistogram("##time_per_fob", figures.time_histogram.data(),
                       static_cast<int>(figures.time_histogram.size()), 0, nullptr, 0.0F, FLT_MAX,
                       ImVec2(ImGui::GetContentRegionAvail().x, kHistogramHeight));
  ImGui::PopStyleColor();
  // The fastest bin's start under the left end, the slowest bin's end under the right.
  const float line_start = ImGui::GetCursorScreenPos().x;
  const float avail = ImGui::GetContentRegionAvail().x;
  text(figures.histogram_from, coloured(colour::kMuted));
  ImGui::SameLine();
  const float right = ImGui::CalcTextSize(figures.histogram_to.c_str()).x;
  // Sets the second label flush right: from 100 with 400 px available, a 60 px text starts at 440.
  // In a narrow column the maximum keeps it behind the first label instead of on top of it.
  ImGui::SetCursorScreenPos(ImVec2(std::max(line_start + avail - right, ImGui::GetCursorScreenPos().x),
                                   ImGui::GetCursorScreenPos().y));
  text(figures.histogram_to, coloured(colour::kMuted));
}

void draw_operations(JournalTab& tab) {
  // Needs figures to be present; draw_journal_tab returns earlier when there are none.
  const JournalFigures& figures = *tab.figures();
  text(fmt::format("Last {} operations", kLatestOperations), bold());
  ImGui::SetNextItemWidth(320);
  if (ImGui::InputTextWithHint("##journal_filter", "filter: UID, FESN, SPID or container", &tab.filter)) {
    journal_filter_edited(tab);
  }
  ImGui::SameLine();
  // shown() is asked again after the filter field, so the count reflects an edit made in this
  // frame.
  text(fmt::format("{} of {}", tab.shown()->rows.size(), figures.latest.size()), coloured(colour::kMuted));

  // Widths from sample texts, so that the columns are as wide with two rows as with two hundred
  // (fitting them to a first, empty read would leave them at their headers' width for good).
  constexpr const char* kColumns[] = {"Time", "Flow", "UID", "FESN", "Source", "Result", "Failed at", "Duration"};
  // One sample per entry of kColumns in the same order, because the setup loop pairs them by
  // index. A new column also needs the table's column count and the row cells below changed.
  constexpr const char* kSamples[] = {"2026-12-15 21:15:36", "server-driven", "04a1b2c3d4e5f6a7b8c9",
                                      "0243612070", "0000000001-a5c01aa06b3a22f0e29",
                                      "interrupted", "PAYLOAD_DELIVERY", "2 min 05 s"};
  constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg |
                                     ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_ScrollY |
                                     ImGuiTableFlags_ScrollX | ImGuiTableFlags_Resizable;
  // EndTable may be called only when BeginTable returned true, hence the plain return.
  if (!ImGui::BeginTable("journal_operations", 8, kFlags, ImVec2(0, kOperationsHeight))) return;
  // Keeps the header row in view while the rows scroll.
  ImGui::TableSetupScrollFreeze(0, 1);
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    ImGui::TableSetupColumn(kColumns[i], ImGuiTableColumnFlags_WidthFixed,
                            ImGui::CalcTextSize(kSamples[i]).x + ImGui::GetStyle().CellPadding.x * 2);
  }
  ImGui::TableHeadersRow();
  ImGuiListClipper clipper;
  // The clipper has only the visible rows built. It works from one row height for all, so the
  // cells use unwrapped text.
  clipper.Begin(static_cast<int>(tab.shown()->rows.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      // The shown rows are indexes into figures.latest, so filtering selects entries without
      // copying them.
      const OperationRow& row = figures.latest[tab.shown()->rows[static_cast<std::size_t>(i)]];
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      // Two operations can have the same time text, which is the selectable's label; the row id
      // keeps their widgets distinct.
      ImGui::PushID(static_cast<int>(row.id));
      if (ImGui::Selectable(row.time.c_str(), tab.selected == row.id, ImGuiSelectableFlags_SpanAllColumns)) {
        select_journal_operation(tab, row.id);
      }
      ImGui::PopID();
      const TextStyle result_style = row.failed ? coloured(colour::kAlert) : coloured(kPassed);
      // Holds the strings by reference, so the list copies no text for each visible row. The order
      // must follow the headers after "Time", which the selectable has already filled.
      for (const auto& [value, style] : {std::pair<const std::string&, TextStyle>{row.flow, {}},
                                         {row.uid, mono()},
                                         {row.fesn, mono()},
                                         {row.source, {}},
                                         {row.result, result_style},
                                         {row.failed_at, {}},
                                         {row.duration, {}}}) {
        ImGui::TableNextColumn();
        text(value, style);
      }
    }
  }
  ImGui::EndTable();
}

// The clicked operation in a window of its own over the station, until it is closed.
void draw_audit(JournalTab& tab) {
  if (!tab.selected) return;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // Centred and sized only when the window appears, so the user can move and resize it afterwards.
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5F, 0.5F));
  ImGui::SetNextWindowSize(ImVec2(760, 520), ImGuiCond_Appearing);
  ImGui::SetNextWindowBgAlpha(1.0F);
  bool open = true;
  // ImGui takes the window's identity from the part after "###", so choosing another operation
  // changes the title but keeps the same window with its place and size.
  const std::string title = fmt::format("Operation {}###journal_operation", *tab.selected);
  if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) {
    // The audit has three states: not there yet while it is being read, an error, or the record
    // itself.
    if (!tab.audit) {
      activity_row("Reading the audit record...");
    } else if (!*tab.audit) {
      wrapped_text(tab.audit->error(), coloured(colour::kAlert));
    } else {
      const AuditRecord& record = **tab.audit;
      if (ImGui::Button("Copy")) ImGui::SetClipboardText(record.text.c_str());
      ImGui::SameLine();
      if (ImGui::Button("Close")) open = false;
      gap(4);
      ImGui::BeginChild("journal_audit_record", ImVec2(0, 0), true, ImGuiWindowFlags_HorizontalScrollbar);
      text(record.text, mono());
      ImGui::EndChild();
    }
  }
  // End is due even when Begin returned false, so it stands outside the condition.
  ImGui::End();
  // Both the title bar's cross and the Close button end up here, after the window is finished, so
  // the record is not closed while it is still being drawn.
  if (!open) close_journal_operation(tab);
}

}  // namespace

void draw_journal_tab(StationApp& app) {
  JournalTab& tab = app.journal;
  heading("Journal");
  description("The production journal: the line's figures for a period, the newest operations and their audit records.");
  draw_period_row(tab);
  gap(6);
  // An error does not end the drawing: figures from an earlier read stay visible beneath it.
  if (!tab.error().empty()) wrapped_text(tab.error(), coloured(colour::kAlert));
  const journal_view::Shown* shown = tab.shown();
  if (shown == nullptr) return;
  const JournalFigures& figures = shown->figures;
  // Shown only while a read is running, as the figures below then still belong to the period
  // chosen before.
  if (shown->period != tab.period && tab.reading()) {
    text("(showing the previous period until the read ends)", coloured(colour::kMuted));
  }
  // Two columns: the figures beside the failures, the hours beside the time per fob.
  if (ImGui::BeginTable("journal_layout", 2, ImGuiTableFlags_SizingStretchProp)) {
    // Weights, not pixels: 2 to 3 gives the left column two fifths of the width and the right one
    // three.
    ImGui::TableSetupColumn("figures", ImGuiTableColumnFlags_WidthStretch, 2);
    ImGui::TableSetupColumn("failures", ImGuiTableColumnFlags_WidthStretch, 3);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    grid("journal_summary_grid", figures.summary);
    ImGui::TableNextColumn();
    draw_stage_failures(figures);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    gap(8);
    draw_time_histogram(figures);
    ImGui::TableNextColumn();
    gap(8);
    draw_hour_chart(figures);
    ImGui::EndTable();
  }
  gap(6);
  separator();
  gap(4);
  draw_operations(tab);
  draw_audit(tab);
}

}  // namespace vx::app::ui
