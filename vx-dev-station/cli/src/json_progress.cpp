/*
 * Writes progress as JSON, one object per line, flushed at once so a program reading the stream
 * sees each event as it happens. The three event methods build an ordered object and hand it to
 * line, the single place that writes. An empty reader or chip UID becomes null, so the field stays
 * present.
 */
#include "vx/cli/json_progress.hpp"

#include <optional>

#include "vx/base/text.hpp"

namespace vx::cli {
namespace {

nlohmann::ordered_json or_null(std::string_view text) {
  if (text.empty()) return nullptr;
  return std::string(text);
}

}  // namespace

void JsonProgress::step(std::string_view command, std::string_view step, std::string_view status,
                        std::string_view detail) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["event"] = "step";
  event["command"] = command;
  event["reader"] = or_null(reader_);
  event["step"] = step;
  event["status"] = status;
  event["detail"] = or_null(trim_white_space(detail));
  event["chip_uid"] = or_null(chip_uid_);
  line(event);
}

void JsonProgress::note(std::string_view command, std::string_view text) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["event"] = "note";
  event["command"] = command;
  event["reader"] = or_null(reader_);
  event["text"] = text;
  event["chip_uid"] = or_null(chip_uid_);
  line(event);
}

void JsonProgress::message(std::string_view text) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["event"] = "message";
  event["reader"] = or_null(reader_);
  event["text"] = text;
  line(event);
}

void JsonProgress::line(const nlohmann::ordered_json& event) {
  // Indent -1 keeps the object on one line. The replace handler substitutes bytes that are not
  // valid UTF-8, where the default would throw.
  const std::string text = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The optional lets the guard exist only when a mutex was given; once taken, it is held through
  // the flush.
  std::optional<std::lock_guard<std::mutex>> held;
  if (lock_ != nullptr) held.emplace(*lock_);
  out_ << text << '\n' << std::flush;
}

}  // namespace vx::cli
