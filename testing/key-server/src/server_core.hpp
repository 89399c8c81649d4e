// The key server's logic behind the HTTP layer: one request in, one answer out, with the
// shared state (behaviour, tokens, seeds, issued containers, request log) under one mutex.
// Knows nothing of sockets or TLS, so the HTTP layer stays thin.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vx/key_server/fob_pki.hpp"
#include "vx/key_server/form.hpp"
#include "vx/key_server/options.hpp"
#include "vx/key_server/request_log.hpp"
#include "vx/key_server/routes.hpp"
#include "vx/key_server/signing_key.hpp"
#include "vx/key_server/tokens.hpp"

namespace vx::key_server {

struct Incoming {
  std::string method;
  std::string path;
  std::string content_type;
  std::optional<std::string> token;  // the x-heliot-token header
  std::string body;
  std::string remote_addr;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string summary;  // for the request log line; never holds a secret
};

class ServerCore {
 public:
  ServerCore(ServerOptions options, SigningKey signer, FobPki pki);

  [[nodiscard]] Answer handle(const Incoming& request);

  [[nodiscard]] const ServerOptions& options() const { return options_; }
  [[nodiscard]] const SigningKey& signer() const { return signer_; }
  [[nodiscard]] const FobPki& pki() const { return pki_; }

  [[nodiscard]] Behaviour behaviour() const;
  void update_behaviour(const std::function<void(Behaviour&)>& change);
  [[nodiscard]] std::expected<void, std::string> patch_behaviour(const nlohmann::json& patch);
  [[nodiscard]] RequestLog request_log() const;
  void clear_log();
  void reset();
  void advance_clock(std::chrono::seconds by);
  void revoke_tokens();
  // Wakes every delayed answer and makes later delays return at once.
  void begin_stop();

 private:
  struct Seed {
    Secret value;
    Secret container_key;
  };

  Answer token(const Incoming& request);
  Answer seeds(const Incoming& request);
  Answer containers(const Incoming& request);
  Answer usage(const Incoming& request, const std::string& uuid);
  Answer admin(const Incoming& request, const std::string& action);

  // The steps every endpoint goes through before its own work, in this order: the call is
  // counted, the configured delay passes, an injected failure answers instead. Returns the
  // injected answer, if any.
  std::optional<Answer> enter(Endpoint endpoint);
  // nullopt when the x-heliot-token header holds a live access token; otherwise the 401.
  std::optional<Answer> check_token(const Incoming& request, Endpoint endpoint);
  TimePoint now_locked() const { return Clock::now() + clock_offset_; }
  void sleep_for(std::chrono::milliseconds delay);
  void log_line(const Incoming& request, const Answer& answer);

  const ServerOptions options_;
  const SigningKey signer_;
  const FobPki pki_;

  mutable std::mutex mutex_;
  Behaviour behaviour_;
  TokenStore tokens_;
  std::map<std::string, Seed> seeds_;
  std::vector<IssuedContainer> issued_;  // kept when the log is cleared
  RequestLog log_;                       // its `containers` is filled from issued_ on a snapshot
  Clock::duration clock_offset_{0};
  std::uint32_t next_sequence_ = 1;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

// Helpers shared by the handlers.
[[nodiscard]] Answer json_answer(int status, const nlohmann::json& body, std::string summary = {});
[[nodiscard]] Answer error_answer(int status, std::string_view message);
[[nodiscard]] std::expected<std::string, std::string> new_uuid();

}  // namespace vx::key_server
