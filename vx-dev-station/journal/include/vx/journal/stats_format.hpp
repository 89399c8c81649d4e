// The line's figures as the command line prints them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vx/journal/stats.hpp"

namespace vx::journal {

enum class StatsBreakdown { Hour, Stage, Station, Reader };

// "hour", "stage", "station", "reader".
[[nodiscard]] std::optional<StatsBreakdown> parse_breakdown(std::string_view name);

// "table": the summary and the containers, then the breakdown asked for, or without one the
// hours, the stages and the histogram of time per fob; "csv": one table with a header row, the
// summary's one row or the breakdown's rows; "json": one object with the period, the summary
// and the containers, and the breakdown asked for, or without one every breakdown and the
// histogram. Hours are labelled in local time (the table and CSV also give the UTC offset,
// CSV and JSON the UTC start). Any other format is an error naming the three.
[[nodiscard]] std::expected<std::string, std::string> format_line_stats(const LineStats& stats,
                                                                        std::string_view format,
                                                                        std::optional<StatsBreakdown> by);

}  // namespace vx::journal
