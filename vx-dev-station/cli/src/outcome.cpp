/*
 * Builds a command's result once and renders it two ways. The builder's calls each fill an ordered
 * JSON record, a list of labelled text lines, or both, and a maintainer picks the call by where
 * the value should show. The record keeps insertion order, so the order of builder calls is the
 * key order of the JSON output. Finishing moves the result out of the builder, and the two render
 * functions then only read it.
 */
#include "vx/cli/outcome.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vx::cli {

std::optional<std::string> known(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

nlohmann::ordered_json nullable(std::optional<std::string> value) {
  if (!value) return nullptr;
  return std::move(*value);
}

OutcomeBuilder::OutcomeBuilder(std::string_view command, bool success) {
  outcome_.success = success;
  outcome_.record = nlohmann::ordered_json::object();
  outcome_.record["command"] = command;
  outcome_.record["success"] = success;
}

OutcomeBuilder& OutcomeBuilder::text(std::string_view key, std::string_view label, std::optional<std::string> value) {
  // The line takes a copy first, because the record then moves the string away. A missing value
  // stays in the record as null and gets no text line.
  if (value) {
    outcome_.lines.push_back({std::string(label), *value});
    outcome_.record[std::string(key)] = std::move(*value);
  } else {
    outcome_.record[std::string(key)] = nullptr;
  }
  return *this;
}

OutcomeBuilder& OutcomeBuilder::flag(std::string_view key, std::string_view label, bool value) {
  outcome_.record[std::string(key)] = value;
  outcome_.lines.push_back({std::string(label), value ? "yes" : "no"});
  return *this;
}

OutcomeBuilder& OutcomeBuilder::number(std::string_view key, std::string_view label, std::size_t value) {
  outcome_.record[std::string(key)] = value;
  outcome_.lines.push_back({std::string(label), std::to_string(value)});
  return *this;
}

OutcomeBuilder& OutcomeBuilder::flag(std::string_view key, std::string_view label, std::optional<bool> value) {
  // Dereferencing picks the plain bool overload, so a known value gets both its record entry and
  // its "yes" or "no" line.
  if (value) return flag(key, label, *value);
  outcome_.record[std::string(key)] = nullptr;
  return *this;
}

OutcomeBuilder& OutcomeBuilder::number(std::string_view key, std::string_view label,
                                       std::optional<std::int64_t> value) {
  if (value) {
    outcome_.record[std::string(key)] = *value;
    outcome_.lines.push_back({std::string(label), std::to_string(*value)});
  } else {
    outcome_.record[std::string(key)] = nullptr;
  }
  return *this;
}

OutcomeBuilder& OutcomeBuilder::json(std::string_view key, nlohmann::ordered_json value) {
  outcome_.record[std::string(key)] = std::move(value);
  return *this;
}

OutcomeBuilder& OutcomeBuilder::line(std::string_view label, std::string value) {
  outcome_.lines.push_back({std::string(label), std::move(value)});
  return *this;
}

// Callable on an rvalue only, as in std::move(builder).build(), since it empties the builder.
Outcome OutcomeBuilder::build() && { return std::move(outcome_); }

std::string render_json(const Outcome& outcome) {
  // Indent -1 keeps the record on one line. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw.
  return outcome.record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string render_text(const Outcome& outcome) {
  const std::string command = outcome.record.value("command", std::string("operation"));
  std::string out = fmt::format("{}: {}\n", command, outcome.success ? "OK" : "FAILED");
  std::size_t width = 0;
  // Values line up behind the longest label: with "UID" and "transaction" the width is 11, so
  // "UID" gets 8 spaces of padding before the two-space gap.
  for (const auto& line : outcome.lines) width = std::max(width, line.label.size());
  for (const auto& line : outcome.lines) out += fmt::format("  {:<{}}  {}\n", line.label, width, line.value);
  return out;
}

}  // namespace vx::cli
