/*
 * Parses URL-encoded form bodies and recognises their content type. parse_form cuts the body at
 * '&' and '=' first and decodes each name and value afterwards, so escaped separators stay part of
 * the text. The fields keep the order of the body, and Form::get searches them by decoded name.
 */
#include "vx/key_server/form.hpp"

#include <algorithm>
#include <cctype>

namespace vx::key_server {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must be there: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so it
      // is refused. "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Form::get(std::string_view name) const {
  const auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == name; });
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

std::expected<Form, std::string> parse_form(std::string_view body) {
  Form form;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view piece = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    // Tolerates "a=1&&b=2" and a trailing '&'.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto name = decode(piece.substr(0, eq));
    // Only the first '=' separates, so "a=b=c" gives the value "b=c"; a name without '=' gets an
    // empty value.
    auto value = decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!name || !value) return std::unexpected("form: bad percent escape");
    // Compares decoded names, so "a" and "%61" count as the same field.
    if (form.has(*name)) return std::unexpected("form: field '" + *name + "' given twice");
    form.fields.emplace_back(std::move(*name), std::move(*value));
  }
  return form;
}

// Ignores parameters, letter case and blanks: "Application/X-WWW-Form-Urlencoded; charset=UTF-8"
// is accepted.
bool is_form_content_type(std::string_view content_type) {
  const std::string_view media = content_type.substr(0, content_type.find(';'));
  std::string lower;
  for (const char c : media) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold.
    if (c != ' ' && c != '\t') lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return lower == "application/x-www-form-urlencoded";
}

}  // namespace vx::key_server
