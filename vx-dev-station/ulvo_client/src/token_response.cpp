/*
 * Turns the JSON body of a token answer into a TokenResponse. The parsed document sits in one
 * local object whose strings are overwritten on every way out, while its members are checked and
 * read one by one. A missing or null member is no error, so `{}` parses successfully; a member of
 * the wrong type is.
 */
#include "vx/ulvo/token_response.hpp"

#include "secret_json.hpp"

namespace vx::ulvo {
namespace {

using detail::Json;
using detail::WipeOnExit;

std::string must_be_string(const char* name) { return std::string("`") + name + "` must be a string"; }

std::expected<std::optional<SecretBytes>, std::string> secret_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<SecretBytes>{};
  if (!it->is_string()) return std::unexpected(must_be_string(name));
  const auto& text = it->get_ref<const std::string&>();
  return std::optional<SecretBytes>(
      SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace

std::expected<TokenResponse, std::string> parse_token_response(ByteView body) {
  Json json;
  // Declared after `json`, so it is destroyed first and wipes a document that still exists; the
  // parsed tree is moved into `json` to come under it.
  const WipeOnExit wipe(json);
  auto parsed = detail::parse_secret_json(body);
  if (!parsed) return std::unexpected(parsed.error());
  json = std::move(*parsed);
  if (!json.is_object()) return std::unexpected(std::string("expected a JSON object"));

  TokenResponse out;
  auto access = secret_member(json, "access_token");
  if (!access) return std::unexpected(access.error());
  out.access_token = std::move(*access);
  auto refresh = secret_member(json, "refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  out.refresh_token = std::move(*refresh);

  if (const auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
    // The parser stores only non-negative integers that fit 64 bits as unsigned, so 300 passes
    // while -1, 300.0 and "300" are refused.
    if (!it->is_number_unsigned()) return std::unexpected(std::string("`expires_in` must be a non-negative integer"));
    out.expires_in = it->get<std::uint64_t>();
  }
  if (const auto it = json.find("error"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(must_be_string("error"));
    out.error = it->get<std::string>();
  }
  return out;
}

}  // namespace vx::ulvo
