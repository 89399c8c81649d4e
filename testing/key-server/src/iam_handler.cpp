// The identity server's token endpoint: password and refresh-token grants.
#include <nlohmann/json.hpp>

#include "server_core.hpp"

namespace vx::key_server {

using nlohmann::json;

namespace {

// The summary for the log line joins both parts, e.g. "invalid_grant: Invalid user credentials".
// An empty description drops the separator and leaves error_description out of the body.
Answer oidc_error(int status, std::string_view error, std::string_view description) {
  json body{{"error", std::string(error)}};
  if (!description.empty()) body["error_description"] = std::string(description);
  return json_answer(status, body, std::string(error) + (description.empty() ? "" : ": " + std::string(description)));
}

// The two refresh fields appear together or not at all, depending on whether a refresh token was
// issued. Passing with_expires_in as false gives clients a token answer that does not state its
// lifetime.
json token_body(const IssuedTokens& issued, bool with_expires_in) {
  json body{{"access_token", issued.access_token}, {"token_type", "Bearer"}, {"not-before-policy", 0}, {"scope", ""}};
  if (with_expires_in) body["expires_in"] = issued.expires_in.count();
  if (!issued.refresh_token.empty()) {
    body["refresh_token"] = issued.refresh_token;
    body["refresh_expires_in"] = issued.refresh_expires_in.count();
  }
  return body;
}

}  // namespace

Answer ServerCore::token(const Incoming& request) {
  if (!is_form_content_type(request.content_type)) {
    // A request refused before its grant is known never reaches enter(), so it is counted in
    // refused_other and not among an endpoint's calls.
    std::lock_guard lock(mutex_);
    ++log_.refused_other;
    return oidc_error(400, "invalid_request", "form body expected");
  }
  auto form = parse_form(request.body);
  if (!form) {
    std::lock_guard lock(mutex_);
    ++log_.refused_other;
    return oidc_error(400, "invalid_request", form.error());
  }
  const auto grant = form->get("grant_type");
  Endpoint endpoint;
  if (grant == "password") {
    endpoint = Endpoint::kPasswordGrant;
  } else if (grant == "refresh_token") {
    endpoint = Endpoint::kRefreshGrant;
  } else {
    std::lock_guard lock(mutex_);
    ++log_.refused_other;
    return oidc_error(400, "unsupported_grant_type", grant ? "" : "grant_type missing");
  }
  // enter() locks mutex_ itself and may sleep, so it has to run before this function takes the
  // lock.
  if (auto injected = enter(endpoint)) return *injected;

  if (form->get("client_id") != options_.client_id) return oidc_error(401, "invalid_client", "unknown client_id");

  // Held until the return, because b refers to the shared behaviour and the token store must be
  // checked and changed under the same lock.
  std::lock_guard lock(mutex_);
  const Behaviour& b = behaviour_;
  const TimePoint now = now_locked();
  if (endpoint == Endpoint::kPasswordGrant) {
    if (form->get("username") != options_.username || form->get("password") != options_.password) {
      return oidc_error(401, "invalid_grant", "Invalid user credentials");
    }
    auto issued = tokens_.issue(now, b.lifetimes, b.issue_refresh_tokens);
    if (!issued) return oidc_error(500, "server_error", issued.error());
    return json_answer(200, token_body(*issued, !b.omit_expires_in),
                       issued->refresh_token.empty() ? "password grant, no refresh token" : "password grant");
  }

  const auto refresh = form->get("refresh_token");
  // The old refresh token is used up only when the answer carries its successor.
  const bool new_refresh_token = b.issue_refresh_tokens && !b.refresh_omits_refresh_token;
  // With refresh_omits_access_token set, rotate is false even if refresh tokens are issued,
  // because that answer carries neither token. The client can then try again with the token it
  // has.
  const bool rotate = new_refresh_token && !b.refresh_omits_access_token;
  if (!refresh || !tokens_.redeem_refresh(*refresh, now, rotate)) {
    return oidc_error(400, "invalid_grant", "Invalid refresh token");
  }
  if (b.refresh_omits_access_token) {
    return json_answer(200, json{{"token_type", "Bearer"}}, "refresh grant, no access token");
  }
  // Reached with the presented token already redeemed. The last argument is the same flag that fed
  // rotate, so a used-up token is matched by a new one in this answer.
  auto issued = tokens_.issue(now, b.lifetimes, new_refresh_token);
  if (!issued) return oidc_error(500, "server_error", issued.error());
  return json_answer(200, token_body(*issued, !b.omit_expires_in),
                     new_refresh_token ? "refresh grant, rotated" : "refresh grant, no new refresh token");
}

}  // namespace vx::key_server
