// The small drawing vocabulary every tab shares: styled text, gaps, separators, headings,
// the activity row with its spinner, and two-column grids.
#pragma once

#include <span>
#include <string_view>

#include "core/look.hpp"
#include "core/nfc_info_model.hpp"

namespace vx::app::ui {

void text(std::string_view value, const TextStyle& style = {});
void wrapped_text(std::string_view value, const TextStyle& style = {});
void gap(float height);
// A horizontal line with 6 of spacing.
void separator();
void heading(std::string_view value);      // followed by a gap of 8
void description(std::string_view value);  // followed by a gap of 8
void spinner(float size);
// A spinner, then the text in the given style.
void activity_row(std::string_view value, const TextStyle& style = {}, float spacing = 0);
// Two columns, bold labels; `id` names the grid.
void grid(const char* id, std::span<const GridRow> rows, float spacing_x = 12, float spacing_y = 6);

}  // namespace vx::app::ui
