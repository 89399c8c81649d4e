// --json-progress: each progress event as one compact JSON line instead of a progress line,
//   {"event":"step","command":"production","reader":"…","step":"Provisioning","status":"started",
//    "detail":"(attempt 1/3)","chip_uid":"04a1…"}
// "note" events carry "text" in place of step, status and detail; "message" events (errors,
// a reader gone) carry "reader" and "text". Unknown values are null.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vx/cli/progress.hpp"

namespace vx::cli {

// Several readers share one stream and its lock, each with its own JsonProgress.
class JsonProgress final : public Progress {
 public:
  explicit JsonProgress(std::ostream& out, std::mutex* lock = nullptr, std::string reader = {})
      : out_(out), lock_(lock), reader_(std::move(reader)) {}

  void step(std::string_view command, std::string_view step, std::string_view status,
            std::string_view detail = {}) override;
  void note(std::string_view command, std::string_view text) override;
  void message(std::string_view text) override;
  void fob(std::string_view chip_uid) override { chip_uid_ = chip_uid; }
  void reader(std::string_view name) override { reader_ = name; }

 private:
  void line(const nlohmann::ordered_json& event);

  std::ostream& out_;
  std::mutex* lock_;
  std::string reader_;
  std::string chip_uid_;
};

}  // namespace vx::cli
