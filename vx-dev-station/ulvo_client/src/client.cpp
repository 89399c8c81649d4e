#include "vx/ulvo/client.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "log_target.hpp"
#include "vx/base/log.hpp"
#include "vx/ulvo/curl_client.hpp"
#include "vx/ulvo/token_response.hpp"

namespace vx::ulvo {
namespace {

using detail::kLog;

// A lifetime this long is as good as "never expires" and keeps the clock from overflowing.
constexpr std::uint64_t kMaxLifetimeSeconds = 100ULL * 365 * 24 * 3600;

std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<HttpResponse, std::string> post_form(HttpClient& http, const std::string& url, std::string body) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = url;
  request.body = std::move(body);
  return http.send(request);
}

// A refresh in flight ends within the request timeout; this only guards against a client that
// never returns.

void keep_token_fresh(UlvoClient& client, KeeperSignal& signal, std::chrono::milliseconds period) {
  for (;;) {
    // The rounds are paced in real time; whether the token is due is read on the client's clock.
    if (signal.wait(period)) return;
    try {
      // Checked and renewed under one hold of the lock, so a token a request has just renewed
      // is not renewed again.
      auto locked = client.lock();
      if (!locked || !locked->expired(client.now())) continue;
      // A failure is left to the next request, which tries again and reports it.
      (void)locked->refresh();
    } catch (...) {
      // Poisoned by the failed holder; later rounds skip it.
    }
  }
}

void keeper_thread(std::shared_ptr<UlvoClient> client, std::shared_ptr<KeeperSignal> signal,
                   std::chrono::milliseconds period) {
  keep_token_fresh(*client, *signal, period);
  client.reset();  // the client may end here, before the connection hears that the keeper is done
  signal->mark_finished();
}

}  // namespace

UlvoClient::UlvoClient(ClientEndpoints endpoints, std::unique_ptr<HttpClient> http, ClockSource clock)
    : endpoints_(std::move(endpoints)),
      clock_(clock ? std::move(clock) : ClockSource(steady_now)),
      expires_at_(clock_()),
      http_(std::move(http)) {}

std::expected<UlvoClient::Locked, std::string> UlvoClient::lock() {
  std::unique_lock guard(mutex_);
  if (poisoned_) return std::unexpected(fmt::format("lock: {}", kPoisonedLock));
  return Locked(*this, std::move(guard));
}

std::expected<UlvoClient::Locked, std::string> UlvoClient::lock_with_fresh_token() {
  auto locked = lock();
  if (!locked) return locked;
  if (!locked->authenticated()) return std::unexpected(std::string(kNotAuthenticated));
  if (locked->expired(now())) {
    if (auto refreshed = locked->refresh(); !refreshed) return std::unexpected("token refresh: " + refreshed.error());
  }
  return locked;
}

UlvoClient::Locked::Locked(UlvoClient& client, std::unique_lock<std::mutex> lock)
    : client_(&client), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

UlvoClient::Locked::~Locked() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) client_->poisoned_ = true;
}

std::string_view UlvoClient::Locked::access_token() const { return as_text(client_->access_token_); }

void UlvoClient::Locked::store(SecretBytes access_token, std::optional<std::uint64_t> expires_in) {
  client_->access_token_ = std::move(access_token);
  const std::uint64_t seconds = std::min(expires_in.value_or(kDefaultTokenLifetimeSeconds), kMaxLifetimeSeconds);
  client_->expires_at_ = client_->now() + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

std::expected<void, std::string> UlvoClient::Locked::authenticate() {
  // The station authenticates by its TLS identity; the grant's user fields stay empty.
  auto response = post_form(http(), endpoints().token_url,
                            encode_form({{"grant_type", "password"},
                                         {"client_id", endpoints().client_id},
                                         {"username", ""},
                                         {"password", ""}}));
  if (!response) return std::unexpected("IAM request failed: " + response.error());
  if (!is_success(response->status)) {
    return std::unexpected(
        fmt::format("IAM auth failed (HTTP {}): {}", response->status, server_text(response->body.view())));
  }
  auto token = parse_token_response(response->body.view());
  if (!token) return std::unexpected("IAM response parse: " + token.error());
  if (!token->access_token) {
    return std::unexpected("IAM returned no access_token: " + token->error.value_or(std::string()));
  }
  client_->refresh_token_ = token->refresh_token ? std::move(*token->refresh_token) : SecretBytes();
  store(std::move(*token->access_token), token->expires_in);
  return {};
}

std::expected<void, std::string> UlvoClient::Locked::refresh() {
  if (client_->refresh_token_.empty()) return authenticate();
  auto response = post_form(http(), endpoints().token_url,
                            encode_form({{"grant_type", "refresh_token"},
                                         {"refresh_token", as_text(client_->refresh_token_)},
                                         {"client_id", endpoints().client_id}}));
  if (!response) return std::unexpected("IAM refresh failed: " + response.error());
  if (!is_success(response->status)) {
    log::warn(kLog, "token refresh failed (HTTP {}), re-authenticating", response->status);
    return authenticate();
  }
  auto token = parse_token_response(response->body.view());
  if (!token) return std::unexpected("IAM refresh parse: " + token.error());
  if (!token->access_token) return {};
  if (token->refresh_token) client_->refresh_token_ = std::move(*token->refresh_token);
  store(std::move(*token->access_token), token->expires_in);
  return {};
}

void KeeperSignal::stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

bool KeeperSignal::stopped() const {
  const std::lock_guard lock(mutex_);
  return stop_;
}

bool KeeperSignal::wait(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, period, [&] { return stop_; });
}

void KeeperSignal::mark_finished() {
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  wake_.notify_all();
}

bool KeeperSignal::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, limit, [&] { return finished_; });
}

UlvoConnection::UlvoConnection(std::shared_ptr<UlvoClient> client, std::shared_ptr<KeeperSignal> keeper)
    : client_(std::move(client)), keeper_(std::move(keeper)) {}

UlvoConnection& UlvoConnection::operator=(UlvoConnection&& other) noexcept {
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
    keeper_ = std::move(other.keeper_);
  }
  return *this;
}

UlvoConnection::~UlvoConnection() { release(); }

bool UlvoConnection::release(std::chrono::milliseconds limit) {
  bool ended = true;
  if (keeper_) {
    keeper_->stop();
    ended = keeper_->wait_finished(limit);
    if (!ended) log::warn(kLog, "the token keeper did not end within {} ms", limit.count());
  }
  keeper_.reset();
  client_.reset();
  return ended;
}

ClientEndpoints endpoints_of(const UlvoClientSettings& settings) {
  return ClientEndpoints{settings.base_url, settings.token_url, settings.client_id};
}

std::expected<UlvoConnection, std::string> connect(const UlvoClientSettings& settings, const ConnectOptions& options) {
  auto http = build_http_client(settings);
  if (!http) return std::unexpected(http.error().text);
  return connect(std::move(*http), endpoints_of(settings), options);
}

std::expected<UlvoConnection, std::string> connect(std::unique_ptr<HttpClient> http, ClientEndpoints endpoints,
                                                   const ConnectOptions& options) {
  auto client = std::make_shared<UlvoClient>(std::move(endpoints), std::move(http), options.clock);
  {
    auto locked = client->lock();
    if (!locked) return std::unexpected(locked.error());
    if (auto authenticated = locked->authenticate(); !authenticated) return std::unexpected(authenticated.error());
  }
  auto signal = std::make_shared<KeeperSignal>();
  // Detached: it holds its own shares, ends at the stop signal and says so when it has let go
  // of the client; the connection waits for that word, not for the thread.
  std::thread(keeper_thread, client, signal, options.keeper_period).detach();
  return UlvoConnection(std::move(client), std::move(signal));
}

}  // namespace vx::ulvo
