/*
 * Lets a test play the server for an HTTP client: `handle` records each request, picks a canned
 * reply and turns it into a response. Queued replies are used up first, in order, then the
 * fallback answers, and with neither the request ends in a transport error. One mutex guards the
 * queue, the fallback and the record, so a test can read the record while another thread sends.
 */
#include "scripted_http.hpp"

#include <fmt/format.h>

namespace vx::ulvo::test {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An escape that is cut short or not hexadecimal stays as literal text: "%4" is kept, while "%2B"
// becomes 2 * 16 + 11 = 43, a plus sign.
std::string url_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Splits before decoding, so an encoded ampersand stays inside its value. A name without '=' maps
// to an empty string, and a repeated name keeps its last value.
std::map<std::string, std::string> SentRequest::form() const {
  std::map<std::string, std::string> out;
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out[url_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

std::optional<std::string> SentRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

Reply Canned::reply() const {
  if (transport_error) return std::unexpected(*transport_error);
  HttpResponse response;
  response.status = status;
  response.headers = headers;
  response.body = SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return response;
}

Canned answer(std::uint16_t status, std::string_view body, std::vector<HttpHeader> headers) {
  return Canned{std::nullopt, status, std::string(body), std::move(headers)};
}

Canned no_answer(std::string_view error) { return Canned{std::string(error), 0, {}, {}}; }

// Values go into the JSON unescaped, so a quote or backslash in a token would break the body. An
// `expires_in` of 0 is still written.
Canned token_answer(std::string_view access, std::string_view refresh, long long expires_in) {
  std::string body = "{";
  auto add = [&](const std::string& member) {
    if (body.size() > 1) body += ',';
    body += member;
  };
  if (!access.empty()) add(fmt::format("\"access_token\":\"{}\"", access));
  if (!refresh.empty()) add(fmt::format("\"refresh_token\":\"{}\"", refresh));
  if (expires_in >= 0) add(fmt::format("\"expires_in\":{}", expires_in));
  add("\"token_type\":\"Bearer\"");
  body += '}';
  return answer(200, body);
}

void Script::push(Canned reply) {
  const std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void Script::set_fallback(Handler handler) {
  const std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<SentRequest> Script::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

std::size_t Script::count() const {
  const std::lock_guard lock(mutex_);
  return sent_.size();
}

bool Script::wait_until(const std::function<bool(const std::vector<SentRequest>&)>& predicate,
                        std::chrono::seconds limit) {
  // Woken by each request, and every few milliseconds for conditions a request does not signal.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, so it must look only at its argument: calling `sent`
  // or `count` from it would deadlock. It is tested before the deadline, so a condition that
  // already holds succeeds even with a zero limit.
  while (!predicate(sent_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

Reply Script::handle(const HttpRequest& request) {
  SentRequest sent{request.method, request.url, request.headers, request.body};
  Canned canned = no_answer("no scripted reply");
  {
    std::unique_lock lock(mutex_);
    sent_.push_back(sent);
    if (!replies_.empty()) {
      canned = std::move(replies_.front());
      replies_.pop_front();
    } else if (fallback_) {
      // The handler is copied and then run unlocked, so it may call back into this script.
      Handler fallback = fallback_;
      lock.unlock();
      canned = fallback(sent);
    }
  }
  changed_.notify_all();
  return canned.reply();
}

}  // namespace vx::ulvo::test
