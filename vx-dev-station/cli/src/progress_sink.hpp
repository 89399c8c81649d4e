// The progress sink the options ask for: JSON event lines with --json-progress, else
// progress lines. A station of several readers gives each reader its own, sharing the
// stream's lock; its progress lines are prefixed with "[reader] ".
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "vx/cli/cli_options.hpp"
#include "vx/cli/progress.hpp"

namespace vx::cli {

[[nodiscard]] std::unique_ptr<Progress> progress_sink(const CliOptions& options, std::ostream& err,
                                                      std::mutex* lock = nullptr, const std::string& reader = {});

}  // namespace vx::cli
