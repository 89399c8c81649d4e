// What one operation produced, in both output forms: a JSON record (one compact line) and a
// few aligned "label value" lines for people. OutcomeBuilder fills both at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vx::cli {

struct TextLine {
  std::string label;
  std::string value;
};

struct Outcome {
  bool success = false;
  nlohmann::ordered_json record;  // "command" and "success" first
  std::vector<TextLine> lines;
};

// An empty text is unknown: JSON null, and no text line.
[[nodiscard]] std::optional<std::string> known(std::string text);
// The value, or JSON null.
[[nodiscard]] nlohmann::ordered_json nullable(std::optional<std::string> value);

class OutcomeBuilder {
 public:
  OutcomeBuilder(std::string_view command, bool success);

  // A string field (null when absent) and its text line (left out when absent).
  OutcomeBuilder& text(std::string_view key, std::string_view label, std::optional<std::string> value);
  OutcomeBuilder& flag(std::string_view key, std::string_view label, bool value);
  OutcomeBuilder& number(std::string_view key, std::string_view label, std::size_t value);
  // The same, null and no text line when not known (a check not run, no journal row).
  OutcomeBuilder& flag(std::string_view key, std::string_view label, std::optional<bool> value);
  OutcomeBuilder& number(std::string_view key, std::string_view label, std::optional<std::int64_t> value);
  // Only in the record / only in the text.
  OutcomeBuilder& json(std::string_view key, nlohmann::ordered_json value);
  OutcomeBuilder& line(std::string_view label, std::string value);

  [[nodiscard]] Outcome build() &&;

 private:
  Outcome outcome_;
};

// One line without the newline; invalid UTF-8 in a string is replaced, never thrown on.
[[nodiscard]] std::string render_json(const Outcome& outcome);
// "provision: OK" (or FAILED), then "  label  value" lines with the values aligned.
[[nodiscard]] std::string render_text(const Outcome& outcome);

}  // namespace vx::cli
