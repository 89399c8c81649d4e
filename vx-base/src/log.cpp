#include "vx/base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace vx::log {
namespace {

struct Pipeline {
  PipelineOptions options;
  std::mutex console_mutex;
};

std::shared_ptr<Pipeline> make_environment_pipeline() {
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->options.filter = Filter::from_environment();
  pipeline->options.color = color_for(pipeline->options.console);
  return pipeline;
}

std::atomic<std::shared_ptr<Pipeline>>& current() {
  static std::atomic<std::shared_ptr<Pipeline>> pipeline{make_environment_pipeline()};
  return pipeline;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

// Routes records of components that log through spdlog into our pipeline, where they
// face the same filter; the logger's name is their target.
class ForwardingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view target =
        msg.logger_name.size() == 0 ? std::string_view("spdlog")
                                    : std::string_view(msg.logger_name.data(), msg.logger_name.size());
    emit(from_spdlog(msg.level), target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

void forward_spdlog() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardingSink>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  });
}

const char* level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') out += "\\\\";
    else if (byte == '\n') out += "\\n";
    else if (byte == '\r') out += "\\r";
    else if (byte == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\x{:02x}", byte);
    else out += c;
  }
}

void append_value(std::string& out, std::string_view value) {
  const bool quote = value.empty() || value.find_first_of(" \"=\t\n") != std::string_view::npos;
  if (!quote) {
    append_escaped(out, value);
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"') out += "\\\"";
    else append_escaped(out, std::string_view(&c, 1));
  }
  out += '"';
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

bool color_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || value[0] == '\0';
}

bool color_for(std::FILE* console) {
  return console != nullptr && color_from_environment() && ::isatty(::fileno(console)) != 0;
}

void install(PipelineOptions options) {
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->options = std::move(options);
  current().store(std::move(pipeline));
  forward_spdlog();
}

bool enabled(Level level, std::string_view target) {
  return current().load()->options.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  const std::shared_ptr<Pipeline> pipeline = current().load();
  if (!pipeline->options.filter.enabled(level, target)) return;
  const Event event{level, target, message, fields, std::chrono::system_clock::now()};
  if (pipeline->options.console != nullptr) {
    const std::string line = format_console_line(event, pipeline->options.color) + '\n';
    std::lock_guard lock(pipeline->console_mutex);
    std::fwrite(line.data(), 1, line.size(), pipeline->options.console);
    std::fflush(pipeline->options.console);
  }
  for (const auto& hook : pipeline->options.hooks) hook(event);
}

std::string format_console_line(const Event& event, bool color) {
  const auto since_epoch = event.time.time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(event.time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                                micros < 0 ? 0 : micros);
  const std::string level = fmt::format("{:>5}", level_name(event.level));
  if (color) out += fmt::format("{}{}\x1b[0m \x1b[2m", level_color(event.level), level);
  else out += level + ' ';
  append_escaped(out, event.target);
  out += color ? ":\x1b[0m " : ": ";
  append_escaped(out, event.message);
  for (const auto& field : event.fields) {
    out += ' ';
    if (color) out += "\x1b[3m";
    append_escaped(out, field.name);
    out += color ? "\x1b[0m=" : "=";
    append_value(out, field.value);
  }
  return out;
}

}  // namespace vx::log
