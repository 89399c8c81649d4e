#include "core/reinstall_tab.hpp"

namespace vx::app {

std::string reinstall_activity(const RunTab& run, const station::NfcState& nfc) {
  return run_activity(run, nfc, "Re-installing applet...", "Key fob detected -- starting re-install...");
}

}  // namespace vx::app
