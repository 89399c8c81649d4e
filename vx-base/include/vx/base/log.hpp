// The station's logging facade: structured events (level, target, message, named fields)
// pass one process-wide filter and go to the console writer and to every installed hook.
//
// Targets are module paths such as "vx_transport::pcsc"; a filter directive for a target
// matches that target and everything below it ("vx_transport" matches
// "vx_transport::pcsc"). Messages are formatted only when the event passes the filter.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vx::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
};

// The environment variable holding the filter directives.
inline constexpr const char* kFilterVariable = "VX_LOG";
inline constexpr std::string_view kDefaultLevel = "info";

// A comma-separated list of directives: "level" sets the level for every target,
// "target=level" sets it for a target and its children, a bare "target" passes all of its
// levels. The most specific directive wins; with no matching directive nothing passes.
// Levels: trace, debug, info, warn, error, off (any case).
class Filter {
 public:
  [[nodiscard]] static std::optional<Filter> parse(std::string_view directives);
  // vx_dev_station=info,vx_provision=info
  [[nodiscard]] static Filter station_default();
  // The variable's value when it is set and parses; otherwise the station default.
  [[nodiscard]] static Filter from_environment(const char* variable = kFilterVariable);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    std::optional<Level> min_level;  // nothing: "off"
  };
  std::string text_;
  std::vector<Directive> directives_;
};

using Hook = std::function<void(const Event&)>;

struct PipelineOptions {
  Filter filter = Filter::station_default();
  std::FILE* console = stdout;  // nullptr: no console output
  bool color = true;
  std::vector<Hook> hooks;
};

// True unless NO_COLOR is set to a non-empty value.
[[nodiscard]] bool color_from_environment();

// Whether console lines written to `console` get ANSI colours: the environment allows them
// and `console` is a terminal (a pipe or a file gets none).
[[nodiscard]] bool color_for(std::FILE* console);

// Installs the process-wide pipeline, replacing the previous one. Records logged through
// spdlog by other components are forwarded into it as well. Until the first install, a
// pipeline with the environment's filter and a console writer is used.
void install(PipelineOptions options);

[[nodiscard]] bool enabled(Level level, std::string_view target);

// Sends one event through the pipeline if the filter passes it.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// One console line: "2026-12-15T07:05:09.123456Z  INFO target: message name=value".
// Control characters in the message and in values are escaped, so any bytes a card or a
// reader produced print safely.
[[nodiscard]] std::string format_console_line(const Event& event, bool color);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  if (!enabled(level, target)) return;
  const std::string message = fmt::format(format, std::forward<Args>(args)...);
  emit(level, target, message);
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace vx::log
