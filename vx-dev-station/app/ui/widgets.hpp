// The small drawing vocabulary every tab shares: styled text, gaps, separators, headings,
// the activity row with its spinner, two-column grids, and the field for secrets.
#pragma once

#include <span>
#include <string_view>

#include "core/look.hpp"
#include "core/secret_field.hpp"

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
// A text field for a secret: its text hidden, no undo store; true when the text changed.
// Once the secret was forgotten, the toolkit's own copies of the text (edit buffers, undo
// store) are wiped and the field lets go before it is drawn again. Every secret the window
// asks for goes through here.
bool secret_input(const char* id, const char* hint, SecretField& field);
// For a secret field that is not drawn again once its text was forgotten (a prompt that
// closes on OK): wipes the toolkit's copies now. Call where the field was drawn (same ID
// stack), right after forgetting.
void release_secret_input(const char* id, SecretField& field);

}  // namespace vx::app::ui
