#include "ui/pin_prompt_view.hpp"

#include <imgui.h>

#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace vx::app::ui {
namespace {

// The popup's name stays the same from one request to the next: its title is drawn inside.
constexpr const char* kId = "Token PIN";
constexpr const char* kFieldId = "##token_pin";
constexpr float kFieldWidth = 360;

bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
}

class FontScope {
 public:
  explicit FontScope(float size) { ImGui::PushFont(font_for(Face::Regular, size)); }
  ~FontScope() { ImGui::PopFont(); }
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;
};

// The title, the field and the buttons; OK and Cancel act on the entry.
void draw_prompt_body(PinEntry& entry) {
  const FontScope font(kBandLineSize);  // read from where the operator stands
  text(pin_prompt_title(*entry.shown), bold(kBandLineSize));
  gap(4);
  text("The station needs it to use the key profile's keys.", coloured(colour::kMuted, kBodySize));
  gap(8);
  if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(kFieldWidth);
  secret_input(kFieldId, "PIN", entry.field);
  gap(8);
  const bool ok = ImGui::Button("OK") || enter_pressed();
  ImGui::SameLine();
  const bool cancel = ImGui::Button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  if (cancel) {
    cancel_pin(entry);
  } else if (ok) {
    (void)submit_pin(entry);  // an empty field sends nothing and the prompt stays
  }
}

}  // namespace

void draw_pin_prompt(StationApp& app) {
  PinEntry& entry = app.pin_entry;
  if (!entry.shown || app.closing.asking) {
    if (ImGui::IsPopupOpen(kId)) {
      // Closed from elsewhere (the station closing): nothing of what was typed stays on screen.
      if (ImGui::BeginPopupModal(kId)) {
        release_secret_input(kFieldId, entry.field);
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
      }
    }
    return;
  }
  if (!ImGui::IsPopupOpen(kId)) ImGui::OpenPopup(kId);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5F, 0.5F));
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoTitleBar;
  if (!ImGui::BeginPopupModal(kId, nullptr, kFlags)) return;
  draw_prompt_body(entry);
  if (!entry.shown) {
    release_secret_input(kFieldId, entry.field);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace vx::app::ui
