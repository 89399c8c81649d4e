/*
 * Helpers for building HTTP requests and reading what comes back. Form bodies and path segments go
 * through one percent-encoder that differs only in how it writes a space. Header values can be
 * checked against two rules of different strictness, and headers are looked up without regard to
 * ASCII case. Server bytes become a single bounded line for messages by being cut, repaired as
 * UTF-8 and then escaped.
 */
#include "vx/ulvo/http.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include <fmt/format.h>

#include "vx/base/text.hpp"

namespace vx::ulvo {
namespace {

void cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// This is the form-encoding set: '*' stays as it is, whereas '~' is escaped to "%7E".
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

// A '+' stands for a space in form data but is a literal plus in a path, so path segments use
// "%20".
enum class Space { Plus, Percent };

void append_encoded(std::string& out, std::string_view text, Space space = Space::Plus) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // char may be signed; without the cast a byte such as 0xE9 could give a negative index below
    // instead of "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ' && space == Space::Plus) {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

HttpRequest::~HttpRequest() {
  cleanse(body);
  for (auto& header : headers) cleanse(header.value);
}

std::string encode_form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  return encode_form(std::span(fields.begin(), fields.size()));
}

std::string encode_form(std::span<const std::pair<std::string_view, std::string_view>> fields) {
  std::size_t size = 0;
  // Worst case: three characters per byte plus '=' and '&'. For "a" and "b c" that reserves 14,
  // while "a=b+c" needs 5.
  for (const auto& [name, value] : fields) size += 3 * (name.size() + value.size()) + 2;
  std::string out;
  out.reserve(size);  // one allocation, so no unwiped earlier buffer is left behind
  for (const auto& [name, value] : fields) {
    // Each field writes at least its '=', so the test is true from the second field on, even after
    // an empty name and value.
    if (!out.empty()) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

// A slash is escaped too, so the text stays one segment: "a b/c" becomes "a%20b%2Fc".
std::string encode_path_segment(std::string_view text) {
  std::string out;
  append_encoded(out, text, Space::Percent);
  return out;
}

bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Stricter than is_valid_header_value, which lets bytes from 0x80 up pass; here they are refused.
// An empty value passes both.
bool is_printable_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Returns the first match as a pointer into the caller's array, valid only as long as that array,
// or null.
const HttpHeader* find_header(std::span<const HttpHeader> headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(header.name[i]) == lower(name[i]);
    if (same) return &header;
  }
  return nullptr;
}

std::string server_text(ByteView bytes) {
  std::size_t cut = std::min(bytes.size(), kServerTextLimit);
  while (cut > 0 && cut < bytes.size() && (bytes[cut] & 0xC0) == 0x80) --cut;  // not inside a character
  std::string out;
  for (const char c : text_lossy(bytes.first(cut))) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\x{:02x}", byte);
    else out += c;
  }
  // Counts the bytes left out, rounded down to whole units: 1536 bytes are reported as 1 KB.
  const std::size_t rest = bytes.size() - cut;
  if (rest == 0) return out;
  if (rest >= 1024 * 1024) return out + fmt::format("... ({} MB more)", rest / (1024 * 1024));
  if (rest >= 1024) return out + fmt::format("... ({} KB more)", rest / 1024);
  return out + fmt::format("... ({} bytes more)", rest);
}

// Each invalid sequence becomes U+FFFD, three bytes long, so the result can outgrow the reserved
// size.
std::string text_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence sequence = utf8_sequence(text, i);
    if (sequence.valid) {
      out.append(text.substr(i, sequence.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += sequence.length;
  }
  return out;
}

}  // namespace vx::ulvo
