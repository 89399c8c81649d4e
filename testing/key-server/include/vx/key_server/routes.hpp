// Which handler a request path goes to.
#pragma once

#include <string>
#include <string_view>

#include "vx/key_server/options.hpp"

namespace vx::key_server {

struct Route {
  enum class Kind { kToken, kSeeds, kContainers, kUsage, kAdmin, kNotFound, kWrongMethod };
  Kind kind = Kind::kNotFound;
  std::string argument;  // the container UUID of a usage report, the admin action
};

// Exact paths, no normalisation: a doubled or trailing '/' is another path. The usage path
// takes any UUID text without '/', also an empty one.
[[nodiscard]] Route classify_request(std::string_view method, std::string_view path, const ServerOptions& options);

}  // namespace vx::key_server
