/*
 * Sets up the log pipeline for the command-line program, either on stderr or through a caller's
 * function, with the same choice of filter for both.
 */
#include "vx/cli/cli_logging.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "vx/base/log.hpp"

namespace vx::cli {

// The environment's filter wins over --verbose; one that is unset, empty or does not parse falls
// back to the built-in choice.
log::Filter cli_log_filter(const char* variable, bool verbose) {
  if (variable != nullptr && *variable != '\0') {
    if (auto filter = log::Filter::parse(variable)) return *filter;
  }
  return *log::Filter::parse(verbose ? kVerboseLogFilter : kDefaultLogFilter);
}

void install_cli_logging(bool verbose, bool json) {
  log::PipelineOptions options;
  options.filter = cli_log_filter(std::getenv(log::kFilterVariable), verbose);
  options.console = stderr;
  options.color = !json && log::color_for(options.console);
  log::install(std::move(options));
}

void install_cli_logging_through(std::function<void(std::string_view)> line, bool verbose) {
  log::PipelineOptions options;
  options.filter = cli_log_filter(std::getenv(log::kFilterVariable), verbose);
  options.console = nullptr;
  options.color = false;
  // The hook owns `line` by move, since the installed pipeline calls it after this function has
  // returned.
  options.hooks.push_back([line = std::move(line)](const log::Event& event) {
    std::string text = fmt::format("{} {}: {}", log::level_name(event.level), event.target, event.message);
    for (const auto& field : event.fields) text += fmt::format(" {}={}", field.name, field.value);
    line(text);
  });
  log::install(std::move(options));
}

}  // namespace vx::cli
