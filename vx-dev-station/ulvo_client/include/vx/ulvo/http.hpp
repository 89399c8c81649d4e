// The HTTP exchange the key server client needs, independent of the library that carries
// it: a form-encoded POST or PUT with headers, and the status, headers and raw body of the
// answer. Request bodies and header values, and response bodies, are wiped when released,
// since they carry tokens and keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::ulvo {

enum class HttpMethod : std::uint8_t { Post, Put };

struct HttpHeader {
  std::string name;
  std::string value;
};

// Built in place and passed by reference; never copied, so no unwiped duplicate exists.
struct HttpRequest {
  HttpMethod method = HttpMethod::Post;
  std::string url;
  std::vector<HttpHeader> headers;  // besides the form content type, which is always sent
  std::string body;                 // application/x-www-form-urlencoded

  HttpRequest() = default;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  ~HttpRequest();
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in arrival order, names as the server wrote them
  SecretBytes body;
};

// Carries one request at a time; the caller serialises. The error is the text of a request
// that got no answer (connection, TLS, timeout, or one that could not be built).
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  [[nodiscard]] virtual std::expected<HttpResponse, std::string> send(const HttpRequest& request) = 0;
};

// application/x-www-form-urlencoded: unreserved characters as they are, space as '+',
// everything else as %XX (upper case).
[[nodiscard]] std::string encode_form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
[[nodiscard]] std::string encode_form(std::span<const std::pair<std::string_view, std::string_view>> fields);

// One path segment of a URL: unreserved characters as they are, everything else as %XX, so
// that a value from a peer cannot add segments, a query or a fragment.
[[nodiscard]] std::string encode_path_segment(std::string_view text);

// What may go into a header value: tab, space, visible ASCII and bytes from 0x80; no
// other control character.
[[nodiscard]] bool is_valid_header_value(std::string_view value);
// Tab and 0x20..0x7E only: what is shown or used as text.
[[nodiscard]] bool is_printable_header_value(std::string_view value);
// The first header of that name, compared without regard to case.
[[nodiscard]] const HttpHeader* find_header(std::span<const HttpHeader> headers, std::string_view name);

[[nodiscard]] constexpr bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The bytes as UTF-8 text, each malformed sequence replaced by U+FFFD.
[[nodiscard]] std::string text_lossy(ByteView bytes);

// The longest part of a server's text taken into an error, a log line or the window.
inline constexpr std::size_t kServerTextLimit = 512;

// A server's body as it may be shown: UTF-8 (malformed sequences replaced), control
// characters escaped ("\n", "\x1b"), cut after kServerTextLimit bytes of the body on a
// character boundary, the rest counted: "... (15 MB more)".
[[nodiscard]] std::string server_text(ByteView bytes);

}  // namespace vx::ulvo
