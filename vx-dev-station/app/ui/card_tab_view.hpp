// Pieces the card tabs share: the folder rows with their Browse buttons, the framed stage
// list, the tracker view, styled lines, and the run's result the Provision and Re-install
// tabs show.
#pragma once

#include <span>
#include <string>

#include "core/card_tab.hpp"
#include "core/station_app.hpp"

namespace vx::app::ui {

enum class FolderRows { Provision, Production };

// The container and certificates rows; Browse on the Provision tab refreshes the preview.
void draw_folder_rows(StationApp& app, FolderRows kind);
void draw_line(const StyledLine& line);
void draw_stage_list(std::span<const StageEntry> stages);
// Copies the tracker's entries under its lock, then draws them.
void draw_tracker(const station::StepTracker& tracker);
// "Ready.", the stages while working, or the run's end with its summary and audit record.
void draw_run_result(const RunTab& run);

}  // namespace vx::app::ui
