// The commands sent to every fob after its lifecycle transition.
#pragma once

#include <vector>

#include "vx/source/provisioning_input.hpp"

namespace vx::source {

// 00 DB 00 00 with data 0A 01 01, then 00 DB 00 00 with data 0B 01 01.
[[nodiscard]] std::vector<PostPersoCommand> standard_post_perso_commands();

}  // namespace vx::source
