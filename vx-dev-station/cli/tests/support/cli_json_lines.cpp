#include "cli_json_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace vx::cli::testing {
namespace {

bool has(const std::vector<std::string>& args, std::string_view word) {
  return std::ranges::find(args, word) != args.end();
}

std::optional<JsonSchema> load_schema() {
  std::ifstream file(VX_CLI_JSON_SCHEMA);
  auto parsed = nlohmann::json::parse(file, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << VX_CLI_JSON_SCHEMA << " is no JSON";
    return std::nullopt;
  }
  auto schema = JsonSchema::load(std::move(parsed));
  if (!schema) {
    ADD_FAILURE() << VX_CLI_JSON_SCHEMA << ": " << schema.error();
    return std::nullopt;
  }
  return std::move(*schema);
}

void expect_lines_match(const JsonSchema& schema, const std::string& text, bool only_json, const char* stream) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || (only_json && !line.starts_with('{'))) continue;
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) {
      ADD_FAILURE() << stream << " line is no JSON: " << line;
      continue;
    }
    if (auto valid = schema.validate(value); !valid) {
      ADD_FAILURE() << stream << " line does not match the schema: " << valid.error() << "\n" << line;
    }
  }
}

}  // namespace

const JsonSchema* cli_json_schema() {
  static const std::optional<JsonSchema> schema = load_schema();
  return schema ? &*schema : nullptr;
}

void expect_json_lines_match_schema(const std::vector<std::string>& args, const std::string& out,
                                    const std::string& err) {
  if (has(args, "journal") || has(args, "--help") || has(args, "-h")) return;
  const JsonSchema* schema = cli_json_schema();
  if (schema == nullptr) return;
  if (has(args, "--json")) expect_lines_match(*schema, out, false, "stdout");
  // Error texts ("vx-station-cli: ...") stay text; every event is a JSON line.
  if (has(args, "--json-progress")) expect_lines_match(*schema, err, true, "stderr");
}

}  // namespace vx::cli::testing
