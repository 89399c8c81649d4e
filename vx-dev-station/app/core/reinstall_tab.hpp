// The Re-install tab: a run of the Provision tab's kind (provision_tab.hpp) that re-installs
// the applet and needs no container; here is what it says over the run.
#pragma once

#include <string>
#include <vector>

#include "core/provision_tab.hpp"

namespace vx::app {

// "Re-installing applet..." / "Key fob detected -- starting re-install..." /
// "Waiting for key fob...".
[[nodiscard]] std::string reinstall_activity(const RunTab& run, const station::NfcState& nfc);

// The re-installed fob's rows: its chip UID and its journal row (the steps tell what was done).
[[nodiscard]] std::vector<GridRow> reinstall_rows(const provision::ProvisionSummary& summary);

}  // namespace vx::app
