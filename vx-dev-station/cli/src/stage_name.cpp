/*
 * Upper-cases the ASCII letters of a stage, so "login" gives "LOGIN"; an empty stage gives no
 * name.
 */
#include "vx/cli/stage_name.hpp"

#include <algorithm>

namespace vx::cli {

std::optional<std::string> stage_json_name(std::string_view stage) {
  if (stage.empty()) return std::nullopt;
  std::string name(stage);
  std::ranges::transform(name, name.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  return name;
}

}  // namespace vx::cli
