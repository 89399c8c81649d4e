/*
 * Renders already computed line figures as one string: aligned text tables, CSV or JSON.
 * format_line_stats picks the renderer and hands on the optional breakdown, and the three
 * renderers read the same LineStats without changing it. Without a breakdown, the table shows
 * hours, failure stages and the histogram, CSV gives just the summary, and JSON holds every
 * breakdown. A summary figure that has no value appears as "-" in the table, as an empty field in
 * CSV and as null in JSON.
 */
#include "vx/journal/stats_format.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text_table.hpp"
#include "utf8.hpp"
#include "vx/journal/time_text.hpp"

namespace vx::journal {
namespace {

using Json = nlohmann::ordered_json;

// Seconds with the milliseconds padded to three digits: 83005 gives "83.005 s". Meant for values
// of zero or more, since a negative remainder would carry its own minus sign.
std::string millis_text(std::int64_t ms) { return fmt::format("{}.{:03} s", ms / 1000, ms % 1000); }
std::string percent_text(const std::optional<double>& value) {
  return value ? fmt::format("{:.1f} %", *value) : std::string("-");
}
std::string rate_text(const std::optional<double>& value) { return value ? fmt::format("{:.1f}", *value) : "-"; }
std::string optional_millis(const std::optional<std::int64_t>& ms) { return ms ? millis_text(*ms) : "-"; }
// A dash keeps an empty value visible as a cell of its own.
std::string cell(std::string_view text) { return text.empty() ? std::string("-") : one_line(text); }
// The sign is split off first because division and remainder both keep it in C++. -330 becomes 5
// and 30 and reads "UTC-05:30"; 0 reads "UTC+00:00".
std::string offset_text(int minutes) {
  const int magnitude = minutes < 0 ? -minutes : minutes;
  return fmt::format("UTC{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}
std::string since_text(const Period& period) { return period.since ? format_utc(*period.since) : "all"; }

// ---- table -------------------------------------------------------------------------------

std::string summary_table(const LineStats& stats) {
  const Summary& s = stats.summary;
  // The time per fob is tested by its median alone, since summarize sets the median and the 95th
  // percentile together.
  const std::vector<std::vector<std::string>> rows{
      {"period", fmt::format("{} .. {}", since_text(stats.period), format_utc(stats.period.until))},
      {"fobs tried", std::to_string(s.tried)},
      {"passed", std::to_string(s.passed)},
      {"failed", std::to_string(s.failed)},
      {"passed first time", std::to_string(s.first_pass)},
      {"yield", percent_text(s.yield_percent)},
      {"first-pass yield", percent_text(s.first_pass_yield_percent)},
      {"fobs per hour", rate_text(s.fobs_per_hour)},
      {"fobs per active hour", rate_text(s.fobs_per_active_hour)},
      {"time per fob", s.median_ms ? fmt::format("median {}, 95th percentile {} ({} fobs)", millis_text(*s.median_ms),
                                                 optional_millis(s.p95_ms), s.timed_fobs)
                                   : "-"},
  };
  return aligned_table(rows, {});
}

std::string containers_table(const LineStats& stats) {
  const ContainerFigures& c = stats.containers;
  const std::vector<std::vector<std::string>> rows{
      {"fetched", std::to_string(c.fetched)},
      {"written", std::to_string(c.written)},
      {"written and passed", std::to_string(c.written_and_passed)},
      {"usage reports sent", std::to_string(c.usage_reports_sent)},
      {"usage reports pending", std::to_string(c.usage_reports_pending)},
  };
  return aligned_table(rows, {});
}

std::string hours_table(const LineStats& stats) {
  // The first row is the header, so stats without hours still give a table with its column names.
  std::vector<std::vector<std::string>> rows{{"HOUR (LOCAL)", "UTC OFFSET", "PASSED", "FAILED"}};
  for (const HourBucket& h : stats.hours) {
    rows.push_back({h.local_label, offset_text(h.utc_offset_minutes), std::to_string(h.passed), std::to_string(h.failed)});
  }
  // One flag per column, in header order, true for the number columns; a new column needs its flag
  // here as well.
  return aligned_table(rows, {false, false, true, true});
}

std::string stages_table(const LineStats& stats) {
  std::vector<std::vector<std::string>> rows{{"FAILED AT", "OPERATIONS", "FOBS", "MOST COMMON ERROR"}};
  for (const StageFailures& f : stats.stages) {
    // Failures that left no error text show as "- (3x)", so their number is still seen.
    rows.push_back({cell(f.stage), std::to_string(f.operations), std::to_string(f.fobs),
                    fmt::format("{} ({}x)", cell(f.top_error), f.top_error_operations)});
  }
  return aligned_table(rows, {false, true, true, false});
}

// The summaries of a breakdown's groups (stations, readers), one row each.
template <class Figures>
std::string groups_table(std::string_view title, const std::vector<Figures>& groups,
                         const std::string Figures::*name) {
  // The column order here must match the cells pushed below. The title names the first column, and
  // the member pointer picks the group's name, so stations and readers share one layout.
  std::vector<std::vector<std::string>> rows{
      {std::string(title), "TRIED", "PASSED", "FAILED", "YIELD", "FIRST-PASS", "FOBS/H", "PER ACTIVE H", "MEDIAN", "P95"}};
  for (const Figures& group : groups) {
    const Summary& s = group.summary;
    rows.push_back({cell(group.*name), std::to_string(s.tried), std::to_string(s.passed),
                    std::to_string(s.failed), percent_text(s.yield_percent), percent_text(s.first_pass_yield_percent),
                    rate_text(s.fobs_per_hour), rate_text(s.fobs_per_active_hour), optional_millis(s.median_ms),
                    optional_millis(s.p95_ms)});
  }
  return aligned_table(rows, {false, true, true, true, true, true, true, true, true, true});
}

std::string histogram_table(const LineStats& stats) {
  std::vector<std::vector<std::string>> rows{{"TIME PER FOB", "FOBS", ""}};
  // Starts at 1, not 0, because the bar length below is divided by it and every bin could be
  // empty.
  std::size_t most = 1;
  // The fullest bin gets all 40 marks and the rest scale to it, rounded up. With 120 as the most,
  // 1 fob gives (40 + 119) / 120 = 1 mark, so a bin with any fob shows, while 0 fobs give 119 /
  // 120 = 0 marks.
  for (const HistogramBin& bin : stats.time_histogram) most = std::max(most, bin.fobs);
  for (const HistogramBin& bin : stats.time_histogram) {
    // A bar of up to 40 marks, so the shape reads at a glance.
    const std::size_t bar = (bin.fobs * 40 + most - 1) / most;
    rows.push_back({fmt::format("{} - {}", millis_text(bin.from_ms), millis_text(bin.to_ms)), std::to_string(bin.fobs),
                    std::string(bar, '#')});
  }
  return aligned_table(rows, {true, true, false});
}

std::string table(const LineStats& stats, std::optional<StatsBreakdown> by) {
  std::string out = summary_table(stats);
  const auto section = [&out](std::string_view title, const std::string& body) {
    out += fmt::format("\n{}\n{}", title, body);
  };
  section("containers", containers_table(stats));
  // An empty optional equals no breakdown value, so the case of no choice has to be tested on its
  // own.
  if (!by || by == StatsBreakdown::Hour) section("per hour", hours_table(stats));
  if (!by || by == StatsBreakdown::Stage) section("failures by stage", stages_table(stats));
  // Stations and readers appear only when asked for by name; without a breakdown the table leaves
  // them out, unlike the JSON.
  if (by == StatsBreakdown::Station) {
    section("per station", groups_table("STATION", stats.stations, &StationFigures::station_id));
  }
  if (by == StatsBreakdown::Reader) section("per reader", groups_table("READER", stats.readers, &ReaderFigures::reader));
  if (!by) section("time per fob", histogram_table(stats));
  return out;
}

// ---- csv ---------------------------------------------------------------------------------

std::string number(const std::optional<double>& value) { return value ? fmt::format("{:.2f}", *value) : ""; }
// A missing value becomes an empty field, so a reader of the CSV cannot take it for a measured 0.
std::string number(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : ""; }

// The order must match kSummaryHeader column by column, as nothing checks one against the other. A
// figure added here needs its name there too.
std::vector<std::string> summary_fields(const Summary& s) {
  return {std::to_string(s.tried),        std::to_string(s.passed),     std::to_string(s.failed),
          std::to_string(s.first_pass),   number(s.yield_percent),      number(s.first_pass_yield_percent),
          number(s.fobs_per_hour),        number(s.fobs_per_active_hour), std::to_string(s.timed_fobs), number(s.median_ms),
          number(s.p95_ms)};
}
// Has neither a leading comma nor a line end, because each use puts its own columns in front and
// adds the "\r\n" itself.
constexpr std::string_view kSummaryHeader =
    "fobs_tried,passed,failed,first_pass,yield_percent,first_pass_yield_percent,fobs_per_hour,fobs_per_active_hour,"
    "timed_fobs,median_ms,"
    "p95_ms";

void csv_strings(std::string& out, const std::vector<std::string>& fields) {
  // The views borrow from fields, which outlives the call below.
  const std::vector<std::string_view> views(fields.begin(), fields.end());
  csv_record(out, views);
}

std::string csv(const LineStats& stats, std::optional<StatsBreakdown> by) {
  std::string out;
  // One CSV output has one header and one kind of record, so the summary and a breakdown are never
  // mixed. Container figures and the histogram have no CSV form here.
  if (!by) {
    out = fmt::format("since,until,{}\r\n", kSummaryHeader);
    std::vector<std::string> fields{stats.period.since ? format_utc(*stats.period.since) : "",
                                    format_utc(stats.period.until)};
    // The loop keeps the returned vector alive until it ends, so its strings can be moved out
    // rather than copied.
    for (auto& field : summary_fields(stats.summary)) fields.push_back(std::move(field));
    csv_strings(out, fields);
    return out;
  }
  // Each case writes its header before its rows, so a breakdown without entries still yields the
  // header line.
  switch (*by) {
    case StatsBreakdown::Hour:
      out = "hour_utc,hour_local,utc_offset_minutes,passed,failed\r\n";
      // The UTC hour comes first because it alone identifies the record; the local label can
      // repeat when clocks go back.
      for (const HourBucket& h : stats.hours) {
        csv_strings(out, {format_utc(h.utc_start), h.local_label, std::to_string(h.utc_offset_minutes),
                          std::to_string(h.passed), std::to_string(h.failed)});
      }
      break;
    case StatsBreakdown::Stage:
      out = "failed_at,operations,fobs,top_error,top_error_operations\r\n";
      for (const StageFailures& f : stats.stages) {
        // Stage and error go out as they are: an empty stage stays an empty field, where the table
        // would show a dash.
        csv_strings(out, {f.stage, std::to_string(f.operations), std::to_string(f.fobs), f.top_error,
                          std::to_string(f.top_error_operations)});
      }
      break;
    case StatsBreakdown::Station:
      out = fmt::format("station_id,{}\r\n", kSummaryHeader);
      for (const StationFigures& station : stats.stations) {
        // The name takes the first field to match the header built above, and the summary's fields
        // follow it.
        std::vector<std::string> fields{station.station_id};
        for (auto& field : summary_fields(station.summary)) fields.push_back(std::move(field));
        csv_strings(out, fields);
      }
      break;
    case StatsBreakdown::Reader:
      out = fmt::format("reader,{}\r\n", kSummaryHeader);
      for (const ReaderFigures& reader : stats.readers) {
        std::vector<std::string> fields{reader.reader};
        for (auto& field : summary_fields(reader.summary)) fields.push_back(std::move(field));
        csv_strings(out, fields);
      }
      break;
  }
  return out;
}

// ---- json --------------------------------------------------------------------------------

template <class T>
Json optional_json(const std::optional<T>& value) {
  // The key stays in the output with null as its value, so the set of keys does not depend on the
  // data. Both branches are wrapped in Json to give the conditional a single type.
  return value ? Json(*value) : Json(nullptr);
}

Json summary_json(const Summary& s) {
  // Json is nlohmann's ordered_json, so the keys come out in the order they are assigned here.
  Json j;
  j["fobs_tried"] = s.tried;
  j["passed"] = s.passed;
  j["failed"] = s.failed;
  j["first_pass"] = s.first_pass;
  j["yield_percent"] = optional_json(s.yield_percent);
  j["first_pass_yield_percent"] = optional_json(s.first_pass_yield_percent);
  j["fobs_per_hour"] = optional_json(s.fobs_per_hour);
  j["fobs_per_active_hour"] = optional_json(s.fobs_per_active_hour);
  j["timed_fobs"] = s.timed_fobs;
  j["median_ms"] = optional_json(s.median_ms);
  j["p95_ms"] = optional_json(s.p95_ms);
  return j;
}

std::string json(const LineStats& stats, std::optional<StatsBreakdown> by) {
  Json j;
  // A null since stands for all time, the counterpart of "all" in the table.
  j["period"] = {{"since", stats.period.since ? Json(format_utc(*stats.period.since)) : Json(nullptr)},
                 {"until", format_utc(stats.period.until)}};
  j["summary"] = summary_json(stats.summary);
  const ContainerFigures& c = stats.containers;
  j["containers"] = {{"fetched", c.fetched},
                     {"written", c.written},
                     {"written_and_passed", c.written_and_passed},
                     {"usage_reports_sent", c.usage_reports_sent},
                     {"usage_reports_pending", c.usage_reports_pending}};
  if (!by || by == StatsBreakdown::Hour) {
    // Made an array explicitly, so that no hours are written as [] and not as null.
    Json hours = Json::array();
    for (const HourBucket& h : stats.hours) {
      hours.push_back({{"hour_utc", format_utc(h.utc_start)},
                       {"hour_local", h.local_label},
                       {"utc_offset_minutes", h.utc_offset_minutes},
                       {"passed", h.passed},
                       {"failed", h.failed}});
    }
    j["by_hour"] = std::move(hours);
  }
  if (!by || by == StatsBreakdown::Stage) {
    Json stages = Json::array();
    for (const StageFailures& f : stats.stages) {
      // Stage and error are free text from the journal, so they pass through valid_utf8 before
      // they become JSON strings.
      stages.push_back({{"failed_at", valid_utf8(f.stage)},
                        {"operations", f.operations},
                        {"fobs", f.fobs},
                        {"top_error", valid_utf8(f.top_error)},
                        {"top_error_operations", f.top_error_operations}});
    }
    j["by_stage"] = std::move(stages);
  }
  if (!by || by == StatsBreakdown::Station) {
    Json stations = Json::array();
    for (const StationFigures& station : stats.stations) {
      Json entry = {{"station_id", valid_utf8(station.station_id)}};
      // Merges the summary's keys into the entry itself, so station_id and the figures sit side by
      // side in one flat object.
      entry.update(summary_json(station.summary));
      stations.push_back(std::move(entry));
    }
    j["by_station"] = std::move(stations);
  }
  if (!by || by == StatsBreakdown::Reader) {
    Json readers = Json::array();
    for (const ReaderFigures& reader : stats.readers) {
      Json entry = {{"reader", valid_utf8(reader.reader)}};
      entry.update(summary_json(reader.summary));
      readers.push_back(std::move(entry));
    }
    j["by_reader"] = std::move(readers);
  }
  // The histogram covers the whole line, so it is left out as soon as one breakdown is chosen.
  if (!by) {
    Json bins = Json::array();
    for (const HistogramBin& bin : stats.time_histogram) {
      bins.push_back({{"from_ms", bin.from_ms}, {"to_ms", bin.to_ms}, {"fobs", bin.fobs}});
    }
    j["time_histogram"] = std::move(bins);
  }
  // -1 puts the document on a single line, and false leaves non-ASCII characters unescaped. With
  // the replace handler, a byte sequence that is not valid UTF-8 is substituted, where nlohmann's
  // default would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

// Names match exactly, in lower case. An unknown name gives nullopt, which format_line_stats takes
// to mean no breakdown, so a caller must tell the two apart before passing the result on.
std::optional<StatsBreakdown> parse_breakdown(std::string_view name) {
  if (name == "hour") return StatsBreakdown::Hour;
  if (name == "stage") return StatsBreakdown::Stage;
  if (name == "station") return StatsBreakdown::Station;
  if (name == "reader") return StatsBreakdown::Reader;
  return std::nullopt;
}

// The format must match exactly as well. An unknown one is the only error produced here, and its
// message repeats the given name beside the accepted ones.
std::expected<std::string, std::string> format_line_stats(const LineStats& stats, std::string_view format,
                                                          std::optional<StatsBreakdown> by) {
  if (format == "table") return table(stats, by);
  if (format == "csv") return csv(stats, by);
  if (format == "json") return json(stats, by);
  return std::unexpected(fmt::format("unknown journal stats format '{}' (table, csv or json)", format));
}

}  // namespace vx::journal
