/*
 * Turns flows and results into their stored names and back by walking two constant tables, so both
 * directions share one spelling. A value outside its table is named "unknown", while a name
 * outside it parses to nothing. Names match exactly, case included.
 */
#include "vx/journal/operation.hpp"

#include <array>
#include <utility>

namespace vx::journal {
namespace {

// The stored names; a journal written by this station holds exactly these.
constexpr std::array<std::pair<Flow, std::string_view>, 5> kFlows{{
    {Flow::Provision, "provision"},
    {Flow::Production, "production"},
    {Flow::ServerDriven, "server-driven"},
    {Flow::Reinstall, "re-install"},
    {Flow::Validate, "validate"},
}};

// The SQL of the back ends also spells 'started' out, so a change of that name has to be made
// there too.
constexpr std::array<std::pair<Result, std::string_view>, 4> kResults{{
    {Result::Started, "started"},
    {Result::Success, "success"},
    {Result::Failed, "failed"},
    {Result::Interrupted, "interrupted"},
}};

template <class Table, class Value>
std::string_view name_of(const Table& table, Value value) {
  for (const auto& [candidate, name] : table) {
    if (candidate == value) return name;
  }
  return "unknown";
}

// Value comes first because it cannot be deduced from the arguments; callers name it.
template <class Value, class Table>
std::optional<Value> value_of(const Table& table, std::string_view name) {
  for (const auto& [value, candidate] : table) {
    if (candidate == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view flow_name(Flow flow) { return name_of(kFlows, flow); }
std::string_view result_name(Result result) { return name_of(kResults, result); }
std::optional<Flow> parse_flow(std::string_view name) { return value_of<Flow>(kFlows, name); }
std::optional<Result> parse_result(std::string_view name) { return value_of<Result>(kResults, name); }

}  // namespace vx::journal
