// JSON answers that carry secrets (tokens, seeds): parse errors that never
// quote the body, and every string of the document wiped when it goes.
#pragma once

#include <openssl/crypto.h>

#include <expected>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vx/base/bytes.hpp"

namespace vx::station::ulvo::detail {

using Json = nlohmann::json;

// The library's own message ends with the characters last read, which may be
// part of a token.
inline std::expected<Json, std::string> parse_secret_json(ByteView body) {
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const Json::parse_error& error) {
    return std::unexpected(fmt::format("invalid JSON at byte {}", error.byte));
  } catch (const Json::exception&) {
    return std::unexpected(std::string("invalid JSON"));
  }
}

inline void wipe_strings(Json& node) {
  if (node.is_string()) {
    auto& text = node.get_ref<std::string&>();
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  } else if (node.is_structured()) {
    for (auto& child : node) wipe_strings(child);
  }
}

class WipeOnExit {
 public:
  explicit WipeOnExit(Json& json) : json_(json) {}
  ~WipeOnExit() { wipe_strings(json_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Json& json_;
};

}  // namespace vx::station::ulvo::detail
