// The station's visual vocabulary as data: colours, text styles and grid rows. The drawing
// code maps them onto the toolkit; the tabs' core code chooses them, so tests can check the
// choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vx::app {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

namespace colour {
inline constexpr Rgb kHeading{150, 200, 255};
inline constexpr Rgb kDescription{200, 150, 60};
inline constexpr Rgb kAlert{220, 90, 90};
inline constexpr Rgb kErrorText{255, 128, 128};
inline constexpr Rgb kFobFound{70, 200, 90};
inline constexpr Rgb kOtherCard{180, 160, 70};
inline constexpr Rgb kCaution{220, 160, 70};
inline constexpr Rgb kMuted{160, 160, 160};
inline constexpr Rgb kLogError{255, 100, 100};
inline constexpr Rgb kLogWarn{255, 180, 80};
inline constexpr Rgb kLogInfo{180, 180, 180};
inline constexpr Rgb kLogOther{140, 140, 140};
inline constexpr Rgb kConnectError{255, 80, 80};    // the key server connection's error
inline constexpr Rgb kHistogram{89, 153, 230};      // the Journal tab's time per fob
inline constexpr Rgb kEmptyHourBar{70, 70, 78};     // ... and its hours without fobs
inline constexpr Rgb kStageInProgress{100, 180, 255};
inline constexpr Rgb kStageDone{80, 200, 80};
inline constexpr Rgb kStageFailed{255, 100, 100};
inline constexpr Rgb kTrackerInProgress{100, 160, 255};
inline constexpr Rgb kTrackerPending{140, 140, 140};
inline constexpr Rgb kValidGreen{60, 200, 80};
inline constexpr Rgb kValidRed{220, 60, 60};
inline constexpr Rgb kProductionRed{220, 90, 90};
// The verdict band: deep enough that its white text stands out from across the room.
inline constexpr Rgb kPassBand{14, 80, 32};
inline constexpr Rgb kFailBand{140, 22, 22};
inline constexpr Rgb kBandText{255, 255, 255};
}  // namespace colour

enum class Face : std::uint8_t { Regular, Bold, Mono };

struct TextStyle {
  Face face = Face::Regular;
  float size = 0;                 // 0: the toolkit's body size
  std::optional<Rgb> colour;      // nothing: the default text colour
  bool operator==(const TextStyle&) const = default;
};

[[nodiscard]] constexpr TextStyle bold(float size = 0, std::optional<Rgb> colour = std::nullopt) {
  return {Face::Bold, size, colour};
}
[[nodiscard]] constexpr TextStyle mono(float size = 0) { return {Face::Mono, size, std::nullopt}; }
[[nodiscard]] constexpr TextStyle coloured(Rgb colour, float size = 0) { return {Face::Regular, size, colour}; }

// One row of a two-column grid: a bold label and a value in its own style.
struct GridRow {
  std::string label;
  std::string value;
  TextStyle value_style;
  bool operator==(const GridRow&) const = default;
};

}  // namespace vx::app
