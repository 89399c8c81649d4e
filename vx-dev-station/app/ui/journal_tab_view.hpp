// The Journal tab: the line's figures for a chosen period, fobs per hour, failures by stage,
// time per fob, the newest operations with a filter, and a clicked operation's audit record.
// It draws only the model the last read prepared.
#pragma once

#include "core/station_app.hpp"

namespace vx::app::ui {

void draw_journal_tab(StationApp& app);

}  // namespace vx::app::ui
