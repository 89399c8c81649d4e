/*
 * Picks the Progress implementation by option. The JSON sink gets the bare reader name, the line
 * sink a bracketed prefix, or none for an empty name.
 */
#include "progress_sink.hpp"

#include "vx/cli/json_progress.hpp"

namespace vx::cli {

std::unique_ptr<Progress> progress_sink(const CliOptions& options, std::ostream& err, std::mutex* lock,
                                        const std::string& reader) {
  if (options.json_progress) return std::make_unique<JsonProgress>(err, lock, reader);
  return std::make_unique<StreamProgress>(err, lock, reader.empty() ? std::string() : "[" + reader + "] ");
}

}  // namespace vx::cli
