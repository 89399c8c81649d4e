// Form bodies (application/x-www-form-urlencoded) as the station sends them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::key_server {

struct Form {
  std::vector<std::pair<std::string, std::string>> fields;  // in the order received

  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return get(name).has_value(); }
};

// "a=1&b=x%20y"; '+' is a space; a field without '=' has an empty value; empty pieces
// between '&' are skipped. Fails on a bad percent escape and on a name given twice.
[[nodiscard]] std::expected<Form, std::string> parse_form(std::string_view body);

// True when the Content-Type names a form (parameters such as charset allowed).
[[nodiscard]] bool is_form_content_type(std::string_view content_type);

}  // namespace vx::key_server
