// An HttpClient for tests: answers each request with a handler and records what was sent,
// with the form body decoded independently of the client's encoder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vx/ulvo/http.hpp"

namespace vx::ulvo::test {

struct SentRequest {
  HttpMethod method = HttpMethod::Post;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;

  [[nodiscard]] std::map<std::string, std::string> form() const;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

using Reply = std::expected<HttpResponse, std::string>;

// A reply that can be copied into tables and handed out more than once.
struct Canned {
  std::optional<std::string> transport_error;  // set: no answer at all
  std::uint16_t status = 0;
  std::string body;
  std::vector<HttpHeader> headers;

  [[nodiscard]] Reply reply() const;
};
using Handler = std::function<Canned(const SentRequest&)>;

Canned answer(std::uint16_t status, std::string_view body, std::vector<HttpHeader> headers = {});
Canned no_answer(std::string_view error);
// A token answer: members left empty are absent; expires_in < 0 is absent.
Canned token_answer(std::string_view access, std::string_view refresh, long long expires_in = 300);

// The shared part, kept by the test while the client owns the HttpClient.
class Script {
 public:
  // Answers in order; when they run out, `fallback` (or a transport error).
  void push(Canned reply);
  void set_fallback(Handler handler);
  [[nodiscard]] std::vector<SentRequest> sent() const;
  [[nodiscard]] std::size_t count() const;
  // Waits until `predicate(sent)` holds or `limit` passes; a liveness bound, not a timing check.
  bool wait_until(const std::function<bool(const std::vector<SentRequest>&)>& predicate,
                  std::chrono::seconds limit = std::chrono::seconds(20));

  Reply handle(const HttpRequest& request);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Canned> replies_;
  Handler fallback_;
  std::vector<SentRequest> sent_;
};

class ScriptedHttp final : public HttpClient {
 public:
  explicit ScriptedHttp(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    return script_->handle(request);
  }

 private:
  std::shared_ptr<Script> script_;
};

// Token requests to `token_url` go to the script, everything else to `inner`.
class RoutingHttp final : public HttpClient {
 public:
  RoutingHttp(std::string token_url, std::shared_ptr<Script> tokens, std::unique_ptr<HttpClient> inner)
      : token_url_(std::move(token_url)), tokens_(std::move(tokens)), inner_(std::move(inner)) {}
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    return request.url == token_url_ ? tokens_->handle(request) : inner_->send(request);
  }

 private:
  std::string token_url_;
  std::shared_ptr<Script> tokens_;
  std::unique_ptr<HttpClient> inner_;
};

}  // namespace vx::ulvo::test
