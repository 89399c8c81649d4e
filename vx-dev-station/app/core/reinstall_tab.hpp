// The Re-install tab: a run of the Provision tab's kind (provision_tab.hpp) that re-installs
// the applet and needs no container; here is what it says over the run.
#pragma once

#include <string>

#include "core/provision_tab.hpp"

namespace vx::app {

// "Re-installing applet..." / "Key fob detected -- starting re-install..." /
// "Waiting for key fob...".
[[nodiscard]] std::string reinstall_activity(const RunTab& run, const station::NfcState& nfc);

}  // namespace vx::app
