// JSON answers that carry secrets (tokens, seeds): parse errors that never
// quote the body, and every string of the document wiped when it goes.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vx/base/bytes.hpp"

namespace vx::ulvo::detail {

using Json = nlohmann::json;

// Answers nest a few levels. Deeper documents are refused before they are parsed, so no
// walk over one (the wipe, a lookup) can be driven deep by the server.
inline constexpr std::size_t kMaxJsonDepth = 32;

// How deep arrays and objects nest in `body` (strings skipped), counted up to limit + 1.
inline std::size_t json_nesting(ByteView body, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const std::uint8_t byte : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (byte == '\\') escaped = true;
      else if (byte == '"') in_string = false;
    } else if (byte == '"') {
      in_string = true;
    } else if (byte == '[' || byte == '{') {
      if (++depth > limit) return depth;
    } else if ((byte == ']' || byte == '}') && depth > 0) {
      --depth;
    }
  }
  return depth;
}

// The library's own message ends with the characters last read, which may be
// part of a token.
inline std::expected<Json, std::string> parse_secret_json(ByteView body) {
  if (json_nesting(body, kMaxJsonDepth) > kMaxJsonDepth) {
    return std::unexpected(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
  }
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const Json::parse_error& error) {
    return std::unexpected(fmt::format("invalid JSON at byte {}", error.byte));
  } catch (const Json::exception&) {
    return std::unexpected(std::string("invalid JSON"));
  }
}

// Every string of the document, walked with a list rather than by recursion.
inline void wipe_strings(Json& root) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      auto& text = node->get_ref<std::string&>();
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    } else if (node->is_structured()) {
      for (auto& child : *node) pending.push_back(&child);
    }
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

}  // namespace vx::ulvo::detail
