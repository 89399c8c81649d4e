/*
 * Maps a method and path to the kind of handler that should answer, using the configured prefixes
 * and realm. It only compares strings and changes no state.
 */
#include "vx/key_server/routes.hpp"

namespace vx::key_server {

namespace {

// Called once the path has matched, so a wrong method is told apart from an unknown path. The
// argument is dropped in that case.
Route method_checked(Route::Kind kind, std::string_view method, std::string_view wanted, std::string argument = {}) {
  if (method != wanted) return {Route::Kind::kWrongMethod, {}};
  return {kind, std::move(argument)};
}

}  // namespace

Route classify_request(std::string_view method, std::string_view path, const ServerOptions& options) {
  const std::string token_path = options.iam_prefix + "/" + options.realm + "/protocol/openid-connect/token";
  if (path == token_path) return method_checked(Route::Kind::kToken, method, "POST");

  const std::string seeds = options.api_prefix + "/seeds";
  const std::string containers = options.api_prefix + "/cryptoContainers";
  if (path == seeds) return method_checked(Route::Kind::kSeeds, method, "POST");
  if (path == containers) return method_checked(Route::Kind::kContainers, method, "POST");
  // With "/abc" after the collection path the argument is "abc"; "/abc/def" falls through to the
  // later checks. A bare trailing slash still matches, with an empty argument.
  if (path.starts_with(containers + "/")) {
    const std::string_view uuid = path.substr(containers.size() + 1);
    if (uuid.find('/') == std::string_view::npos) {
      return method_checked(Route::Kind::kUsage, method, "PUT", std::string(uuid));
    }
  }
  // The method is not checked here. With admin off, these paths end as not found.
  if (options.admin && path.starts_with(options.admin_prefix + "/")) {
    return {Route::Kind::kAdmin, std::string(path.substr(options.admin_prefix.size() + 1))};
  }
  return {Route::Kind::kNotFound, {}};
}

}  // namespace vx::key_server
