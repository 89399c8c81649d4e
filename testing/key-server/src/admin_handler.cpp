// The admin endpoints: read the state and log, change the behaviour, reset, move the clock,
// revoke tokens. Answered to loopback peers only; like every path they need the client
// certificate, since the TLS layer refuses a client without one.
#include <nlohmann/json.hpp>

#include "server_core.hpp"

namespace vx::key_server {

using nlohmann::json;

namespace {

// Compares the address as text; the third form is an IPv4 loopback peer as a dual-stack IPv6
// socket reports it, such as ::ffff:127.0.0.1.
bool is_loopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

}  // namespace

// Refuses distant peers first, then serves the two GET actions, and only then requires POST or PUT
// and parses the body for the actions that change something.
Answer ServerCore::admin(const Incoming& request, const std::string& action) {
  if (!is_loopback(request.remote_addr)) {
    {
      const std::lock_guard lock(mutex_);
      ++log_.refused_other;
    }
    return error_answer(403, "admin endpoints answer loopback clients only");
  }
  const bool get = request.method == "GET";
  const bool post = request.method == "POST" || request.method == "PUT";
  // A lambda, so the state is read when called: after a reset or clear-log the answer shows the
  // result, not the state before it.
  auto state = [this] {
    return json{{"behaviour", behaviour_to_json(behaviour())}, {"log", request_log_to_json(request_log())}};
  };

  if (action == "state" && get) return json_answer(200, state(), "admin state");
  if (action == "signing-key" && get) {
    Answer answer;
    answer.body = signer_.public_key_pem();
    answer.content_type = "application/x-pem-file";
    return answer;
  }
  // Any other GET ends here, so GET on an unknown action gives 405, while POST on "state" passes
  // and ends as 404.
  if (!post) return error_answer(405, "method not allowed");

  // An empty body counts as {}, so reset needs none; with exceptions off, malformed JSON comes
  // back as a discarded value.
  const json body = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error_answer(400, "body must be a JSON object");

  if (action == "behaviour") {
    if (auto patched = patch_behaviour(body); !patched) return error_answer(400, patched.error());
    return json_answer(200, json{{"behaviour", behaviour_to_json(behaviour())}}, "admin behaviour " + body.dump());
  }
  if (action == "reset") {
    reset();
    return json_answer(200, state(), "admin reset");
  }
  if (action == "clear-log") {
    clear_log();
    return json_answer(200, state(), "admin clear-log");
  }
  if (action == "clock") {
    const auto it = body.find("advance_s");
    // The order matters: the value is read only once it exists and is an integer, so 60 passes
    // while "60", 1.5 and -1 get 400.
    if (it == body.end() || !it->is_number_integer() || it->get<long long>() < 0) {
      return error_answer(400, "clock: advance_s must be a non-negative integer");
    }
    advance_clock(std::chrono::seconds(it->get<long long>()));
    return json_answer(200, json::object(), "admin clock +" + std::to_string(it->get<long long>()) + " s");
  }
  if (action == "revoke-tokens") {
    revoke_tokens();
    return json_answer(200, json::object(), "admin revoke-tokens");
  }
  return error_answer(404, "unknown admin action '" + action + "'");
}

}  // namespace vx::key_server
