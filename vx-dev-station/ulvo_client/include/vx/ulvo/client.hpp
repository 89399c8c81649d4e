// The key server client state and its tokens: one `UlvoClient` per connection, guarded by
// one mutex, logged in with the identity server's password grant, renewed with the refresh
// grant, kept fresh by a keeper thread, and handed to each key server request with a valid
// token while the lock is held. Token expiry is read on the clock the client is made with
// (the steady clock unless a test gives a virtual one). Tokens never reach a log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vx/base/secret_bytes.hpp"
#include "vx/ulvo/config.hpp"
#include "vx/ulvo/http.hpp"

namespace vx::ulvo {

using Clock = std::chrono::steady_clock;
// Where a client reads "now" for its tokens. It is called from the requesting threads and
// the keeper's, so it must be safe to call from any thread.
using ClockSource = std::function<Clock::time_point()>;
// The clock of a running station.
[[nodiscard]] inline Clock::time_point steady_now() { return Clock::now(); }

struct ClientEndpoints {
  std::string base_url;   // key server API, no trailing '/'
  std::string token_url;  // identity server token endpoint
  std::string client_id;
};

// Errors of getting the client with a usable token, passed on by every request.
inline constexpr std::string_view kNotAuthenticated = "not authenticated";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

class UlvoClient {
 public:
  class Locked;

  // Both tokens empty; expires_at is the creation time. An empty clock is the steady clock.
  UlvoClient(ClientEndpoints endpoints, std::unique_ptr<HttpClient> http, ClockSource clock = steady_now);
  UlvoClient(const UlvoClient&) = delete;
  UlvoClient& operator=(const UlvoClient&) = delete;

  // Fails with "lock: poisoned lock: ..." once a holder has left by an exception.
  [[nodiscard]] std::expected<Locked, std::string> lock();
  // Locked, authenticated and refreshed when due: "lock: {error}", "not authenticated",
  // "token refresh: {error}".
  [[nodiscard]] std::expected<Locked, std::string> lock_with_fresh_token();

  [[nodiscard]] const ClientEndpoints& endpoints() const { return endpoints_; }
  // The time on the client's clock; needs no lock.
  [[nodiscard]] Clock::time_point now() const { return clock_(); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  const ClientEndpoints endpoints_;
  const ClockSource clock_;
  SecretBytes access_token_;
  SecretBytes refresh_token_;
  Clock::time_point expires_at_;
  std::unique_ptr<HttpClient> http_;
};

// The client with its lock held. Leaving it by an exception poisons the client, since the
// token state may be half written.
class UlvoClient::Locked {
 public:
  Locked(Locked&&) noexcept = default;
  Locked& operator=(Locked&&) = delete;
  Locked(const Locked&) = delete;
  ~Locked();

  // Password grant: replaces both tokens and expires_at. Errors: "IAM request failed: {error}",
  // "IAM auth failed (HTTP {status}): {body}", "IAM response parse: {error}",
  // "IAM returned no access_token: {error}".
  [[nodiscard]] std::expected<void, std::string> authenticate();
  // Refresh grant; a password grant when there is no refresh token or the server refuses
  // (logged). Errors: "IAM refresh failed: {error}", "IAM refresh parse: {error}" and those
  // of authenticate. An answer without access_token changes nothing and succeeds.
  [[nodiscard]] std::expected<void, std::string> refresh();

  [[nodiscard]] bool authenticated() const { return !client_->access_token_.empty(); }
  [[nodiscard]] bool expired(Clock::time_point now) const { return now >= client_->expires_at_; }
  [[nodiscard]] Clock::time_point expires_at() const { return client_->expires_at_; }
  [[nodiscard]] bool has_refresh_token() const { return !client_->refresh_token_.empty(); }
  // For the request header only; never log it.
  [[nodiscard]] std::string_view access_token() const;
  [[nodiscard]] const ClientEndpoints& endpoints() const { return client_->endpoints_; }
  [[nodiscard]] HttpClient& http() { return *client_->http_; }

 private:
  friend class UlvoClient;
  Locked(UlvoClient& client, std::unique_lock<std::mutex> lock);
  void store(SecretBytes access_token, std::optional<std::uint64_t> expires_in);

  UlvoClient* client_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

// Runs `request(UlvoClient::Locked&)`, which returns std::expected<T, std::string>, with a
// fresh token and the client locked for its whole duration, so that requests, refreshes
// and the keeper never overlap. The errors of lock_with_fresh_token are passed on as they are.
template <class Request>
auto with_fresh_token(UlvoClient& client, Request&& request)
    -> std::invoke_result_t<Request&, UlvoClient::Locked&> {
  auto locked = client.lock_with_fresh_token();
  if (!locked) return std::unexpected(locked.error());
  return request(*locked);
}

struct ConnectOptions {
  // How often the keeper thread looks at the token's expiry; always real time.
  std::chrono::milliseconds keeper_period = std::chrono::seconds(30);
  // What the client reads expiry on. With a virtual clock a token falls due once the clock
  // is moved to its expiry: the next request renews it, and so does the keeper's next round.
  ClockSource clock = steady_now;
};

// What the keeper thread waits on: the stop flag, with a wake-up so that it ends promptly;
// and what the connection waits on when it lets go: the keeper's word that it has dropped
// its share of the client.
class KeeperSignal {
 public:
  void stop();
  [[nodiscard]] bool stopped() const;
  // True when stopped, false when the period ran out.
  [[nodiscard]] bool wait(std::chrono::milliseconds period);

  // Called by the keeper once it holds nothing of the client any more.
  void mark_finished();
  // True when the keeper finished within `limit`.
  bool wait_finished(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool finished_ = false;
};

// The handle the station keeps while connected: a share of the client and the keeper's stop
// signal. Releasing or replacing it stops the keeper and waits for it to drop its share (at
// most the end of a token refresh in flight), so a program that ends right after never tears
// down the TLS library under a client the keeper is still freeing. The client lives on while
// anyone else (a running provisioning job) holds a share.
class UlvoConnection {
 public:
  // `keeper` is null for a connection no keeper thread looks after.
  UlvoConnection(std::shared_ptr<UlvoClient> client, std::shared_ptr<KeeperSignal> keeper);
  UlvoConnection(UlvoConnection&& other) noexcept = default;
  UlvoConnection& operator=(UlvoConnection&& other) noexcept;
  UlvoConnection(const UlvoConnection&) = delete;
  UlvoConnection& operator=(const UlvoConnection&) = delete;
  ~UlvoConnection();

  [[nodiscard]] const std::shared_ptr<UlvoClient>& client() const { return client_; }
  // Stops the keeper (it wakes at once), waits at most `limit` for it to let go of the
  // client and drops this handle's shares; false when the keeper was still busy (a token
  // refresh in flight) when the limit ran out.
  bool release(std::chrono::milliseconds limit = kKeeperEndLimit);

  // How long releasing waits by default: the longest a token refresh can take.
  static constexpr std::chrono::milliseconds kKeeperEndLimit = std::chrono::minutes(5);

 private:
  std::shared_ptr<UlvoClient> client_;
  std::shared_ptr<KeeperSignal> keeper_;
};

// The endpoints the settings name.
[[nodiscard]] ClientEndpoints endpoints_of(const UlvoClientSettings& settings);

// Builds the HTTPS client (its error text as is), logs in, and starts the keeper thread.
[[nodiscard]] std::expected<UlvoConnection, std::string> connect(const UlvoClientSettings& settings,
                                                                 const ConnectOptions& options = {});
// The same over a given HTTP client.
[[nodiscard]] std::expected<UlvoConnection, std::string> connect(std::unique_ptr<HttpClient> http,
                                                                 ClientEndpoints endpoints,
                                                                 const ConnectOptions& options = {});

}  // namespace vx::ulvo
