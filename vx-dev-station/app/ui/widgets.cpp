/*
 * Holds the shared ImGui drawing helpers, from styled text up to grids and secret fields. Text
 * output goes through text or wrapped_text, where a StyleScope sets font and colour for the one
 * call and restores them after. The larger pieces build on these: headings and descriptions add a
 * gap, activity_row puts a spinner in front and grid fills table cells. Secret fields tie a
 * SecretField to ImGui's editor, whose copies are wiped once the secret is forgotten.
 */
#include "ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cmath>
#include <cstring>

#include "ui/fonts.hpp"

namespace vx::app::ui {
namespace {

// Maps 0 to 255 onto 0 to 1, fully opaque: 51 becomes 0.2.
ImVec4 to_imgui(Rgb colour) {
  return {static_cast<float>(colour.r) / 255.0F, static_cast<float>(colour.g) / 255.0F,
          static_cast<float>(colour.b) / 255.0F, 1.0F};
}

// Pushes the style's font and colour for the lifetime of the guard.
class StyleScope {
 public:
  // A style without a colour keeps the current one. coloured_ records that choice so the
  // destructor pops exactly what was pushed; one pop too many would upset ImGui's style stack.
  explicit StyleScope(const TextStyle& style) : coloured_(style.colour.has_value()) {
    ImGui::PushFont(font_for(style.face, style.size));
    if (coloured_) ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(*style.colour));
  }
  ~StyleScope() {
    if (coloured_) ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  // A copy would pop the same font and colour a second time.
  StyleScope(const StyleScope&) = delete;
  StyleScope& operator=(const StyleScope&) = delete;

 private:
  bool coloured_;
};

template <class T>
void zero(ImVector<T>& buffer) {
  if (buffer.Data != nullptr) std::memset(buffer.Data, 0, static_cast<std::size_t>(buffer.Capacity) * sizeof(T));
}

// Ends the editing of a secret field: the toolkit's own copies of its text (edit buffers and
// undo store) are zeroed first, then the field lets go.
void end_secret_editing(ImGuiID id) {
  if (ImGuiInputTextState* state = ImGui::GetInputTextState(id)) {
    zero(state->TextW);
    zero(state->TextA);
    zero(state->InitialTextA);
    // The undo store keeps removed characters in a fixed array inside the state, so it is
    // overwritten in place.
    std::memset(state->Stb.undostate.undo_char, 0, sizeof state->Stb.undostate.undo_char);
    state->CurLenW = state->CurLenA = 0;
  }
  if (ImGui::GetActiveID() == id) ImGui::ClearActiveID();
}

}  // namespace

void text(std::string_view value, const TextStyle& style) {
  StyleScope scope(style);
  // The end pointer lets a view without a terminating null be drawn, and percent signs are not
  // read as a format.
  ImGui::TextUnformatted(value.data(), value.data() + value.size());
}

void wrapped_text(std::string_view value, const TextStyle& style) {
  StyleScope scope(style);
  // A position of 0.0 wraps at the right edge of the content region.
  ImGui::PushTextWrapPos(0.0F);
  ImGui::TextUnformatted(value.data(), value.data() + value.size());
  ImGui::PopTextWrapPos();
}

// ImGui adds its item spacing around the dummy, so the space seen is larger than height.
void gap(float height) { ImGui::Dummy(ImVec2(0.0F, height)); }

void separator() {
  gap(1);
  ImGui::Separator();
  gap(1);
}

void heading(std::string_view value) {
  text(value, bold(kHeadingSize, colour::kHeading));
  gap(8);
}

void description(std::string_view value) {
  wrapped_text(value, coloured(colour::kDescription));
  gap(8);
}

void spinner(float size) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Two in from the edge leaves room for the stroke: size 18 gives a radius of 7, and the line of
  // 2 reaches 8 of the 9 there are.
  const float radius = size * 0.5F - 2.0F;
  const ImVec2 centre(origin.x + size * 0.5F, origin.y + size * 0.5F);
  // Six radians a second is nearly one turn. The angle comes from the clock, so the spinner moves
  // only as frames are drawn.
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0F;
  constexpr float kSweep = 4.2F;
  draw->PathClear();
  constexpr int kSegments = 24;
  // Both ends count: 25 points make the 24 segments of an arc of 4.2 radians, about 241 degrees.
  for (int i = 0; i <= kSegments; ++i) {
    const float angle = start + kSweep * static_cast<float>(i) / kSegments;
    draw->PathLineTo(ImVec2(centre.x + std::cos(angle) * radius, centre.y + std::sin(angle) * radius));
  }
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0F);
  ImGui::Dummy(ImVec2(size, size));
}

void activity_row(std::string_view value, const TextStyle& style, float spacing) {
  // A size of 0 means the body size. The spinner is drawn before the text's style applies, so it
  // keeps the text colour in force around the call.
  const float size = style.size > 0 ? style.size : kBodySize;
  spinner(size + 2);
  // A negative spacing makes SameLine use ImGui's own default.
  ImGui::SameLine(0.0F, spacing > 0 ? spacing : -1.0F);
  text(value, style);
}

void grid(const char* id, std::span<const GridRow> rows, float spacing_x, float spacing_y) {
  // Padding applies on both sides of a cell, so half of each spacing is given: 12 across becomes 6
  // per side and 12 between the two columns' contents.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(spacing_x * 0.5F, spacing_y * 0.5F));
  if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit)) {
    // The values take the width left and wrap in it: a long one is never cut off.
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    for (const auto& row : rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text(row.label, bold());
      ImGui::TableNextColumn();
      wrapped_text(row.value, row.value_style);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// The wipe finds the editor through GetID(id), which depends on the ID stack in force, so it must
// run where the field itself is drawn.
bool secret_input(const char* id, const char* hint, SecretField& field) {
  // Before the field is drawn: a field still being edited writes its own copy back.
  if (field.take_forgotten()) end_secret_editing(ImGui::GetID(id));
  return ImGui::InputTextWithHint(id, hint, &field.text(), ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo);
}

// Without a forgotten secret nothing is wiped and an edit in progress goes on.
void release_secret_input(const char* id, SecretField& field) {
  if (field.take_forgotten()) end_secret_editing(ImGui::GetID(id));
}

}  // namespace vx::app::ui
