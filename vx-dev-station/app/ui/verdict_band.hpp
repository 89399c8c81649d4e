// The verdict band across the tab: PASS or FAIL in large type on green or red with the title,
// the fob's chip UID and the action line; the reason for a failure follows under it.
#pragma once

#include "core/verdict.hpp"

namespace vx::app::ui {

void draw_verdict_band(const Verdict& verdict);

}  // namespace vx::app::ui
