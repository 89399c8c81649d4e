/*
 * Routes each request to its handler, logs the outcome and guards the state that the handlers
 * share. Handlers call enter() for counting, delays and injected failures. mutex_ covers
 * behaviour, tokens and log, and is not recursive, so functions that lock it must be called
 * without it. Delays wait on a separate mutex and condition, which lets begin_stop() cut them
 * short.
 */
#include "server_core.hpp"

#include <nlohmann/json.hpp>

#include "vx/key_server/crypto.hpp"

namespace vx::key_server {

using nlohmann::json;

Answer json_answer(int status, const json& body, std::string summary) {
  Answer answer;
  answer.status = status;
  answer.body = body.dump();
  answer.summary = std::move(summary);
  return answer;
}

Answer error_answer(int status, std::string_view message) {
  return json_answer(status, json{{"error", std::string(message)}}, std::string(message));
}

std::expected<std::string, std::string> new_uuid() {
  auto bytes = random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  (*bytes)[6] = static_cast<std::uint8_t>(((*bytes)[6] & 0x0F) | 0x40);  // version 4
  (*bytes)[8] = static_cast<std::uint8_t>(((*bytes)[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 16 bytes give 32 hex digits, split 8-4-4-4-12; the last substr takes the remaining 12.
  const std::string hex = to_hex(*bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// behaviour_ is copied from options_, not from the moved parameter. This relies on options_ being
// declared before it.
ServerCore::ServerCore(ServerOptions options, SigningKey signer, FobPki pki)
    : options_(std::move(options)), signer_(std::move(signer)), pki_(std::move(pki)), behaviour_(options_.behaviour) {}

Answer ServerCore::handle(const Incoming& request) {
  const Route route = classify_request(request.method, request.path, options_);
  Answer answer;
  switch (route.kind) {
    case Route::Kind::kToken: answer = token(request); break;
    case Route::Kind::kSeeds: answer = seeds(request); break;
    case Route::Kind::kContainers: answer = containers(request); break;
    case Route::Kind::kUsage: answer = usage(request, route.argument); break;
    case Route::Kind::kAdmin: answer = admin(request, route.argument); break;
    case Route::Kind::kWrongMethod:
    case Route::Kind::kNotFound: {
      const bool wrong_method = route.kind == Route::Kind::kWrongMethod;
      answer = error_answer(wrong_method ? 405 : 404, wrong_method ? "method not allowed" : "not found");
      // The lock ends with this case block. log_line() below takes mutex_ itself and would
      // deadlock if it were still held.
      const std::lock_guard lock(mutex_);
      ++log_.refused_other;
      break;
    }
  }
  log_line(request, answer);
  return answer;
}

void ServerCore::log_line(const Incoming& request, const Answer& answer) {
  std::string line = request.method + " " + request.path + " -> " + std::to_string(answer.status);
  if (!answer.summary.empty()) line += " (" + answer.summary + ")";
  // Admin requests stay out of the stored lines, so reading the log does not add to it. They still
  // reach the log callback.
  if (!request.path.starts_with(options_.admin_prefix + "/")) {
    const std::lock_guard lock(mutex_);
    log_.lines.push_back(line);
  }
  // Called outside mutex_, so a slow callback does not block other requests, but it may be called
  // from several threads at once.
  if (options_.log) options_.log(line);
}

std::optional<Answer> ServerCore::enter(Endpoint endpoint) {
  std::chrono::milliseconds delay{0};
  {
    const std::lock_guard lock(mutex_);
    ++log_.calls[endpoint];
    if (const auto it = behaviour_.delays.find(endpoint); it != behaviour_.delays.end()) delay = it->second;
  }
  // The lock is released during the sleep, so other requests are answered meanwhile. Failures are
  // looked up afterwards, and a change made during the delay takes effect.
  if (delay.count() > 0) sleep_for(delay);

  const std::lock_guard lock(mutex_);
  const auto it = behaviour_.failures.find(endpoint);
  if (it == behaviour_.failures.end()) return std::nullopt;
  // Copied first, because the next line may erase the entry.
  InjectedFailure failure = it->second;
  // A count of 2 drops to 1 and stays; 1 drops to 0 and the entry is removed. An entry that starts
  // at 0 or below is never decremented and keeps failing until the behaviour is changed.
  if (failure.remaining > 0 && --it->second.remaining == 0) behaviour_.failures.erase(it);
  Answer answer;
  answer.status = failure.status;
  answer.body = failure.body;
  answer.content_type = "text/plain";
  answer.summary = "injected failure";
  return answer;
}

// A missing token and an invalid one both count as refused for the endpoint; only the message
// differs.
std::optional<Answer> ServerCore::check_token(const Incoming& request, Endpoint endpoint) {
  const std::lock_guard lock(mutex_);
  if (request.token && tokens_.access_valid(*request.token, now_locked())) return std::nullopt;
  ++log_.refused_token[endpoint];
  return error_answer(401, request.token ? "invalid or expired x-heliot-token" : "missing x-heliot-token");
}

void ServerCore::sleep_for(std::chrono::milliseconds delay) {
  std::unique_lock lock(stop_mutex_);
  // The predicate ends the wait early on shutdown, ignores spurious wake-ups and returns at once
  // if stopping_ is already set.
  stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void ServerCore::begin_stop() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing the
    // flag and going to sleep.
    const std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

Behaviour ServerCore::behaviour() const {
  const std::lock_guard lock(mutex_);
  return behaviour_;
}

void ServerCore::update_behaviour(const std::function<void(Behaviour&)>& change) {
  const std::lock_guard lock(mutex_);
  change(behaviour_);
}

std::expected<void, std::string> ServerCore::patch_behaviour(const json& patch) {
  const std::lock_guard lock(mutex_);
  return apply_behaviour_patch(behaviour_, patch);
}

RequestLog ServerCore::request_log() const {
  const std::lock_guard lock(mutex_);
  RequestLog copy = log_;
  // The containers live in issued_, so a snapshot lists them even after clear_log().
  copy.containers = issued_;
  return copy;
}

void ServerCore::clear_log() {
  const std::lock_guard lock(mutex_);
  log_ = RequestLog{};
}

// Restores the starting behaviour and empties the log. Tokens, seeds, issued containers and the
// clock offset are left as they are.
void ServerCore::reset() {
  const std::lock_guard lock(mutex_);
  behaviour_ = options_.behaviour;
  log_ = RequestLog{};
}

void ServerCore::advance_clock(std::chrono::seconds by) {
  const std::lock_guard lock(mutex_);
  // Offsets add up over calls. now_locked() includes them, so tokens can be made to expire without
  // waiting.
  clock_offset_ += by;
}

void ServerCore::revoke_tokens() {
  const std::lock_guard lock(mutex_);
  tokens_.revoke_all();
}

}  // namespace vx::key_server
