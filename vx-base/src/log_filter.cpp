#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "vx/base/log.hpp"
#include "vx/base/text.hpp"

namespace vx::log {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Parses a level word; nothing inside means "off". False when it is no level word.
bool parse_level(std::string_view word, std::optional<Level>& out) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}};
  for (const auto& [name, level] : kLevels) {
    if (iequals(word, name)) {
      out = level;
      return true;
    }
  }
  if (iequals(word, "off")) {
    out.reset();
    return true;
  }
  return false;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  filter.text_ = std::string(directives);
  bool any = false;
  while (true) {
    const std::size_t comma = directives.find(',');
    const std::string_view item = trim_white_space(directives.substr(0, comma));
    if (!item.empty()) {
      Directive directive;
      const std::size_t equals = item.find('=');
      if (equals == std::string_view::npos) {
        std::optional<Level> level;
        if (parse_level(item, level)) {
          directive.min_level = level;  // a global level
        } else if (valid_target(item)) {
          directive.target = std::string(item);
          directive.min_level = Level::Trace;
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim_white_space(item.substr(0, equals));
        const std::string_view level_word = trim_white_space(item.substr(equals + 1));
        if (!valid_target(target)) return std::nullopt;
        std::optional<Level> level;
        if (!parse_level(level_word, level)) return std::nullopt;
        directive.target = std::string(target);
        directive.min_level = level;
      }
      filter.directives_.push_back(std::move(directive));
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Most specific first, so the first match decides; later duplicates override earlier ones.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::station_default() {
  const std::string text = fmt::format("vx_dev_station={0},vx_provision={0}", kDefaultLevel);
  return *parse(text);
}

Filter Filter::from_environment(const char* variable) {
  if (const char* value = std::getenv(variable)) {
    if (auto parsed = parse(value)) return *std::move(parsed);
  }
  return station_default();
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target_matches(directive.target, target)) continue;
    if (best == nullptr || directive.target.size() > best->target.size()) best = &directive;
    else if (directive.target.size() == best->target.size()) best = &directive;  // last wins
  }
  return best != nullptr && best->min_level.has_value() && level >= *best->min_level;
}

}  // namespace vx::log
