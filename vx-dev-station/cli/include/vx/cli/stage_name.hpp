// The one spelling of a stage in the JSON lines: upper snake case, as the provisioning run's
// wire names are ("PAYLOAD_DELIVERY"). The production worker names the steps around the run
// in lower case ("connect", "sleep_mode", "scp03", "validation"); the journal keeps those as
// they are, the JSON lines say "CONNECT", "SLEEP_MODE", "SCP03", "VALIDATION".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx::cli {

// The stage's JSON spelling; nothing for an empty text (no stage known).
[[nodiscard]] std::optional<std::string> stage_json_name(std::string_view stage);

}  // namespace vx::cli
