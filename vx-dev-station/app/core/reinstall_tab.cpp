/*
 * Supplies the Re-install tab's wording and its short result list; the choice between running,
 * starting, ended and waiting is left to the shared run_activity.
 */
#include "core/reinstall_tab.hpp"

namespace vx::app {

std::string reinstall_activity(const RunTab& run, const station::NfcState& nfc) {
  return run_activity(run, nfc, "Re-installing applet...", "Key fob detected -- starting re-install...");
}

std::vector<GridRow> reinstall_rows(const provision::ProvisionSummary& summary) {
  std::vector<GridRow> rows{{"Chip UID:", summary.fob_uid, mono()}};
  if (summary.journal_id) rows.push_back({"Journal row:", std::to_string(*summary.journal_id), {}});
  return rows;
}

}  // namespace vx::app
