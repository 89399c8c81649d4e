// Pieces the card tabs share: the folder rows with their Browse buttons, the framed stage
// list, the tracker view, styled lines, and the run's result the Provision and Re-install
// tabs show.
#pragma once

#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "core/card_tab.hpp"
#include "core/station_app.hpp"
#include "core/verdict.hpp"

namespace vx::app::ui {

enum class FolderRows { Provision, Production };

// The container and certificates rows; Browse on the Provision tab refreshes the preview.
void draw_folder_rows(StationApp& app, FolderRows kind);
void draw_line(const StyledLine& line);
void draw_stage_list(std::span<const StageEntry> stages);
// Copies the tracker's entries under its lock, then draws them.
void draw_tracker(const station::StepTracker& tracker);
// The tab's status under its heading: the verdict band once there is a verdict, else the
// activity line (with its spinner) unless it is empty; while a worker waits for a token's PIN,
// that wait in its place.
void draw_tab_status(const StationApp& app, const std::optional<Verdict>& verdict, std::string activity);
// Under the controls: "Ready.", the stages while working, or the run's stages with its
// summary and audit record (Provision) or the fob's rows (Re-install).
void draw_run_detail(const RunTab& run);

}  // namespace vx::app::ui
