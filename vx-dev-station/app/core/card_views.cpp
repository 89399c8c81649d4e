#include "core/card_views.hpp"

#include <type_traits>

namespace vx::app {
namespace {

constexpr float kLineSize = 13;

std::string activity(const RunTab& run, const station::NfcState& nfc, std::string_view running,
                     std::string_view starting) {
  if (run.running()) return std::string(running);
  if (run.idle() && std::holds_alternative<station::nfc::KeyFob>(nfc)) return std::string(starting);
  return "Waiting for key fob...";
}

GridRow check_row(std::string label, bool ok, std::string_view good, std::string_view bad, Rgb green, Rgb red) {
  return {std::move(label), std::string(ok ? good : bad), coloured(ok ? green : red)};
}

GridRow present_row(std::string label, const std::string& value, Rgb green, Rgb red) {
  return value.empty() ? GridRow{std::move(label), "MISSING", coloured(red)}
                       : GridRow{std::move(label), value, coloured(green)};
}

template <class Result>
std::vector<GridRow> read_back_rows(const Result& result, Rgb green, Rgb red) {
  return {
      {"UID:", result.uid, mono()},
      check_row("Certificates:", result.certificates_present, "OK", "MISSING", green, red),
      check_row("Chain:", result.chain_valid, "OK", "INVALID", green, red),
      present_row("FESN:", result.fesn, green, red),
      present_row("SPID:", result.spid, green, red),
      check_row("Signature:", result.signature_valid, "Valid", "INVALID", green, red),
  };
}

}  // namespace

std::string provision_activity(const RunTab& run, const station::NfcState& nfc) {
  return activity(run, nfc, "Provisioning...", "Key fob detected -- starting provisioning...");
}

std::string reinstall_activity(const RunTab& run, const station::NfcState& nfc) {
  return activity(run, nfc, "Re-installing applet...", "Key fob detected -- starting re-install...");
}

StyledLine stage_line(const StageEntry& entry) {
  std::string text = entry.name;
  Rgb tone = colour::kStageInProgress;
  switch (entry.status) {
    case station::StageStatus::InProgress: text += " ... IN PROGRESS"; break;
    case station::StageStatus::Done: text += " ... DONE", tone = colour::kStageDone; break;
    case station::StageStatus::Failed: text += " ... FAILED", tone = colour::kStageFailed; break;
  }
  if (!entry.detail.empty()) text += (entry.status == station::StageStatus::Failed ? ": " : " ") + entry.detail;
  return {std::move(text), coloured(tone, kLineSize), 0};
}

StyledLine tracker_line(const station::TrackerEntry& entry) {
  if (entry.header) return {entry.name, bold(), 0};
  constexpr float kIndent = 16;
  return std::visit(
      [&](const auto& status) -> StyledLine {
        using Status = std::decay_t<decltype(status)>;
        namespace ts = station::tracker_status;
        if constexpr (std::is_same_v<Status, ts::InProgress>) {
          return {entry.name + " ... IN PROGRESS", coloured(colour::kTrackerInProgress, kLineSize), kIndent};
        } else if constexpr (std::is_same_v<Status, ts::Done>) {
          return {entry.name + " ... DONE", coloured(colour::kStageDone, kLineSize), kIndent};
        } else if constexpr (std::is_same_v<Status, ts::Pending>) {
          return {entry.name, coloured(colour::kTrackerPending, kLineSize), kIndent};
        } else {
          return {entry.name + " ... FAILED: " + status.detail, coloured(colour::kStageFailed, kLineSize), kIndent};
        }
      },
      entry.status);
}

std::vector<GridRow> summary_rows(const provision::ProvisionSummary& summary) {
  std::vector<GridRow> rows{{"Transaction:", summary.transaction_id, {}}, {"Fob UID:", summary.fob_uid, {}}};
  if (!summary.fesn.empty()) rows.push_back({"FESN:", summary.fesn, mono()});
  if (!summary.spid.empty()) rows.push_back({"SPID:", summary.spid, mono()});
  if (summary.sleep_mode_line) rows.push_back({"Power saving:", *summary.sleep_mode_line, mono()});
  rows.push_back({"Stage reached:", summary.stage_name, {}});
  rows.push_back({"APDU exchanges:", std::to_string(summary.apdu_count), {}});
  if (!summary.source.empty()) rows.push_back({"Container:", summary.source, mono()});
  if (summary.journal_id) rows.push_back({"Journal row:", std::to_string(*summary.journal_id), {}});
  return rows;
}

std::vector<GridRow> validation_rows(const station::ValidationResult& result) {
  return read_back_rows(result, colour::kValidGreen, colour::kValidRed);
}

std::vector<GridRow> production_rows(const station::ProductionResult& result) {
  auto rows = read_back_rows(result, colour::kFobFound, colour::kProductionRed);
  if (!result.found_uid.empty()) rows.push_back({"Other fob found:", result.found_uid, mono()});
  if (!result.source.empty()) rows.push_back({"Container:", result.source, mono()});
  if (result.journal_id) rows.push_back({"Journal row:", std::to_string(*result.journal_id), {}});
  return rows;
}

}  // namespace vx::app
