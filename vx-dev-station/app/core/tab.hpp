// The window's tabs, in the order the side panel lists them.
#pragma once

#include <cstdint>
#include <string_view>

namespace vx::app {

// Names the window's tabs and pairs each with its label. The switch in tab_label has no default,
// so a new enumerator without its own case gets the empty label.
enum class Tab : std::uint8_t {
  NfcInfo = 0,
  Provision = 1,
  Validate = 2,
  Reinstall = 3,
  ProductionFiles = 4,
  ProductionUlvo = 5,
  Journal = 6,
};

[[nodiscard]] constexpr std::string_view tab_label(Tab tab) {
  switch (tab) {
    case Tab::NfcInfo: return "NFC Info";
    case Tab::Provision: return "Provision";
    case Tab::Validate: return "Validate";
    case Tab::Reinstall: return "Re-install";
    case Tab::ProductionFiles: return "Production (Files)";
    case Tab::ProductionUlvo: return "Production (ULVO)";
    case Tab::Journal: return "Journal";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace vx::app
