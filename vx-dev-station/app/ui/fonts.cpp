/*
 * Loads three font faces from the usual system folders into ImGui's atlas and later finds the
 * nearest loaded one for a requested style. Both steps share one map from face and whole size to
 * font. load_fonts fills it and has to run before font_for can return anything but ImGui's current
 * font. Loading is all or nothing: if one face file is missing, the toolkit's default font
 * replaces them all.
 */
#include "ui/fonts.hpp"

#include <imgui.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "vx/base/log.hpp"

namespace vx::app::ui {
namespace {

constexpr std::string_view kLog = "vx_dev_station::app";
constexpr std::array kSizes{10.0F, 11.0F, 13.0F, 14.0F, 16.0F, 18.0F, 20.0F, 22.0F};

// Latin-1, general punctuation (the em dash), arrows, geometric shapes, U+FFFD.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0x25A0, 0x25FF,
                                    0xFFFD, 0xFFFD, 0};

// Sizes are cast to int for the key, so two sizes that differ only in their fraction would share
// one entry.
std::map<std::pair<Face, int>, ImFont*>& loaded() {
  static std::map<std::pair<Face, int>, ImFont*> fonts;
  return fonts;
}

std::filesystem::path find_font(const char* file) {
  for (const char* dir : {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/TTF", "/usr/share/fonts/dejavu",
                          "/usr/local/share/fonts"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / file;
    if (std::filesystem::exists(candidate)) return candidate;
  }
  // An empty path means that no folder has the file; load_fonts tests for it.
  return {};
}

}  // namespace

bool load_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  const std::array<std::pair<Face, std::filesystem::path>, 3> faces{{
      {Face::Regular, find_font("DejaVuSans.ttf")},
      {Face::Bold, find_font("DejaVuSans-Bold.ttf")},
      {Face::Mono, find_font("DejaVuSansMono.ttf")},
  }};
  // All files are checked before any is loaded, so a missing face cannot leave the atlas half
  // filled.
  for (const auto& [face, path] : faces) {
    if (path.empty()) {
      log::warn(kLog, "DejaVu fonts not found (install fonts-dejavu-core); some characters will not render");
      // With the map empty, font_for falls back to ImGui's current font.
      loaded().clear();
      io.Fonts->Clear();
      io.Fonts->AddFontDefault();
      return false;
    }
  }
  io.Fonts->Clear();
  ImFontConfig config;
  config.OversampleH = 2;
  config.OversampleV = 1;
  // The body font goes first: the toolkit uses the atlas's first font by default.
  for (const auto& [face, path] : faces) {
    if (face != Face::Regular) continue;
    loaded()[{face, static_cast<int>(kBodySize)}] =
        io.Fonts->AddFontFromFileTTF(path.c_str(), kBodySize, &config, kGlyphRanges);
  }
  // Static because ImGui keeps the pointer to the ranges and reads them when it builds the atlas,
  // after this function may have returned.
  static constexpr ImWchar kAscii[] = {0x0020, 0x007E, 0};
  for (const auto& [face, path] : faces) {
    if (face == Face::Bold) {
      loaded()[{face, static_cast<int>(kVerdictSize)}] =
          io.Fonts->AddFontFromFileTTF(path.c_str(), kVerdictSize, &config, kAscii);
    }
    for (const float size : kSizes) {
      auto& slot = loaded()[{face, static_cast<int>(size)}];
      // Regular at the body size is already in its slot from the first loop and is not loaded a
      // second time.
      if (slot == nullptr) slot = io.Fonts->AddFontFromFileTTF(path.c_str(), size, &config, kGlyphRanges);
    }
  }
  return true;
}

ImFont* font_for(Face face, float size) {
  if (size <= 0) size = kBodySize;
  ImFont* best = nullptr;
  float best_distance = 1e9F;
  // The map is sorted by size within a face and the comparison is strict, so the smaller size wins
  // a tie: 12 lies between 11 and 13 and gets 11. A size beyond the loaded ones gets the nearest
  // end, so Mono at 56 gets 22.
  for (const auto& [key, font] : loaded()) {
    if (key.first != face || font == nullptr) continue;
    const float distance = std::fabs(static_cast<float>(key.second) - size);
    if (distance < best_distance) best = font, best_distance = distance;
  }
  return best != nullptr ? best : ImGui::GetFont();
}

}  // namespace vx::app::ui
