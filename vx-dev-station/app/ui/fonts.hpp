// The DejaVu faces the window draws with, loaded at every size the panels use, with the
// glyphs our texts need beyond Latin-1 (em dash, arrows, the replacement character).
#pragma once

#include "core/look.hpp"

struct ImFont;

namespace vx::app::ui {

inline constexpr float kBodySize = 14;
inline constexpr float kHeadingSize = 20;
// PASS or FAIL in the verdict band: over three times the body size, for an operator two
// metres from the screen. Loaded in bold only, with the ASCII glyphs.
inline constexpr float kVerdictSize = 56;
// The band's title and action lines.
inline constexpr float kBandLineSize = 22;

// Loads the fonts into the current ImGui context's atlas; false (with a log line) when the
// DejaVu files are missing and the toolkit's own font is used instead.
bool load_fonts();

// The loaded font closest to the style's face and size (size 0: the body size).
[[nodiscard]] ImFont* font_for(Face face, float size);

}  // namespace vx::app::ui
