// The local key server: the identity server's token endpoint and the key server API over
// HTTPS with mutual TLS, for tests (in-process, port 0) and the demo (vx-key-server).
// Every member is safe to call from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vx/key_server/behaviour.hpp"
#include "vx/key_server/options.hpp"
#include "vx/key_server/request_log.hpp"

namespace vx::key_server {

class ServerCore;

class KeyServer {
 public:
  // Loads the TLS identity and the container material, binds and starts serving. The
  // socket accepts connections when this returns.
  [[nodiscard]] static std::expected<std::unique_ptr<KeyServer>, std::string> start(ServerOptions options);
  ~KeyServer();  // stops
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // Stops listening, wakes delayed answers and waits for the serving threads. Idempotent.
  void stop();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string origin() const;        // https://{host}:{port}
  [[nodiscard]] std::string iam_base_url() const;  // origin + IAM prefix (the realm follows)
  [[nodiscard]] std::string api_base_url() const;  // origin + API prefix
  [[nodiscard]] std::string token_url() const;     // the full token endpoint URL
  [[nodiscard]] const ServerOptions& options() const;

  [[nodiscard]] Behaviour behaviour() const;
  void set_behaviour(Behaviour behaviour);
  void update_behaviour(const std::function<void(Behaviour&)>& change);
  // The admin endpoint's JSON form (behaviour.hpp).
  [[nodiscard]] std::expected<void, std::string> patch_behaviour(const nlohmann::json& patch);
  // Behaviour back to the start options and the log cleared; tokens, seeds and issued
  // containers stay.
  void reset();

  [[nodiscard]] RequestLog request_log() const;
  void clear_log();

  // Moves the server's token clock forward, so expiry is tested without waiting.
  void advance_clock(std::chrono::seconds by);
  // Forgets every access and refresh token.
  void revoke_tokens();

  // The container signing key's public half (SubjectPublicKeyInfo PEM) and the fob chain.
  [[nodiscard]] std::string signing_public_key_pem() const;
  [[nodiscard]] Bytes fob_root_der() const;
  [[nodiscard]] Bytes fob_ica_der() const;

 private:
  struct Http;
  KeyServer() = default;
  std::unique_ptr<ServerCore> core_;
  std::unique_ptr<Http> http_;
  std::uint16_t port_ = 0;
};

}  // namespace vx::key_server
