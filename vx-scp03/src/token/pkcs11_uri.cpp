/*
 * Parses pkcs11: URIs into a Pkcs11Uri, compares and names them, and writes the token part back as
 * a URI. parse cuts off the scheme, splits the rest at the first question mark and lets
 * each_attribute walk both halves. Each pair is decoded and passed to path_attribute or
 * query_attribute, which fill the one Pkcs11Uri or return a message that ends the parse. Unknown
 * and repeated attributes are errors, not skipped. The two public parsers differ in whether a key
 * must be named or must not be.
 */
#include "vx/scp03/pkcs11_uri.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "vx/base/hex.hpp"

namespace vx::scp03 {
namespace {

constexpr std::string_view kScheme = "pkcs11:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives nullopt for a percent sign without two hex digits after it. "%2F" yields 2 * 16 + 15 = 47,
// the slash; the decoded byte may have any value, zero included.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" has size 3
    // and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Sets `slot` once; a second value for the same attribute is an error.
std::expected<void, std::string> set_once(std::optional<std::string>& slot, std::string_view name, std::string value) {
  if (slot) return std::unexpected(fmt::format("attribute `{}` given twice", name));
  slot = std::move(value);
  return {};
}

std::expected<void, std::string> path_attribute(Pkcs11Uri& uri, bool& typed, std::string_view name,
                                                std::string value) {
  if (name == "token") return set_once(uri.token, name, std::move(value));
  if (name == "manufacturer") return set_once(uri.manufacturer, name, std::move(value));
  if (name == "model") return set_once(uri.model, name, std::move(value));
  if (name == "serial") return set_once(uri.serial, name, std::move(value));
  if (name == "object") return set_once(uri.object, name, std::move(value));
  if (name == "id") {
    if (uri.id) return std::unexpected(std::string("attribute `id` given twice"));
    // An id is raw bytes, so the decoded text is taken byte by byte and, unlike the token fields,
    // is not trimmed later.
    uri.id = Bytes(value.begin(), value.end());
    return {};
  }
  if (name == "type") {
    if (typed) return std::unexpected(std::string("attribute `type` given twice"));
    if (value != "secret-key") return std::unexpected(std::string("type must be secret-key"));
    typed = true;
    return {};
  }
  if (name == "slot-id") {
    if (uri.slot_id) return std::unexpected(std::string("attribute `slot-id` given twice"));
    std::uint64_t number = 0;
    const char* end = value.data() + value.size();
    const auto [at, error] = std::from_chars(value.data(), end, number);
    // from_chars stops at the first character that is no digit, so "12x" leaves `at` short of
    // `end` and is refused. A sign, a leading blank and a number beyond 64 bits fail as well.
    if (value.empty() || error != std::errc() || at != end) return std::unexpected(std::string("slot-id must be a number"));
    uri.slot_id = number;
    return {};
  }
  return std::unexpected(fmt::format("attribute `{}` is not supported", name));
}

std::expected<void, std::string> query_attribute(Pkcs11Uri& uri, std::string_view name, std::string value) {
  // The message leaves out the value, so a PIN written into a URI does not reach whoever prints
  // the error.
  if (name == "pin-value" || name == "pin-source") {
    return std::unexpected(std::string("a PIN is never read from a key reference"));
  }
  if (name == "module-path") {
    if (uri.module_path) return std::unexpected(std::string("attribute `module-path` given twice"));
    // Module::load demands the leading slash too; testing it here makes a bad path fail while
    // parsing. A trailing slash would name a directory.
    if (value.empty() || value.front() != '/' || value.back() == '/') {
      return std::unexpected(std::string("module-path must be an absolute file name"));
    }
    uri.module_path = std::move(value);
    return {};
  }
  return std::unexpected(fmt::format("attribute `{}` is not supported", name));
}

// Walks `text` split at `separator` as name=value pairs.
template <class Handle>
std::expected<void, std::string> each_attribute(std::string_view text, char separator, const Handle& handle) {
  if (text.empty()) return {};
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing separator is caught: in "token=a;" the next
  // start is 8, equal to the size, and the empty part there is refused. After a last part without
  // a separator, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    const std::string_view part = text.substr(start, end - start);
    const std::size_t equals = part.find('=');
    if (part.empty() || equals == std::string_view::npos || equals == 0) {
      return std::unexpected(fmt::format("`{}` is not an attribute", part));
    }
    const std::string_view name = part.substr(0, equals);
    // Decoding comes after the split, so an encoded separator such as %3B stays part of the value.
    auto value = percent_decoded(part.substr(equals + 1));
    if (!value) return std::unexpected(fmt::format("bad percent-encoding in `{}`", name));
    if (auto handled = handle(name, std::move(*value)); !handled) return handled;
    start = end + 1;
  }
  return {};
}

std::string trimmed(std::string text) {
  const auto last = text.find_last_not_of(' ');
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

}  // namespace

// Compares the fields as given, absent ones included: a URI with a token label alone differs from
// one that adds the serial, even if both would find the same token. Object, id and module path do
// not count.
bool Pkcs11Uri::same_token(const Pkcs11Uri& other) const {
  return token == other.token && manufacturer == other.manufacturer && model == other.model &&
         serial == other.serial && slot_id == other.slot_id;
}

std::string Pkcs11Uri::key_name() const {
  if (object) return *object;
  return "id " + hex::encode(id.value_or(Bytes{}));
}

std::string Pkcs11Uri::token_name() const {
  if (token) return *token;
  if (slot_id) return fmt::format("slot {}", *slot_id);
  return "any token";
}

bool is_pkcs11_uri(std::string_view text) {
  if (text.size() < kScheme.size()) return false;
  // Only the text's side is lowered, so kScheme has to stay in lower case. The cast matters
  // because tolower is undefined for negative char values.
  return std::equal(kScheme.begin(), kScheme.end(), text.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

namespace {

enum class Names : std::uint8_t { Key, Token };

std::expected<Pkcs11Uri, std::string> parse(std::string_view text, Names names) {
  if (!is_pkcs11_uri(text)) return std::unexpected(std::string("not a PKCS#11 URI"));
  text.remove_prefix(kScheme.size());
  const std::size_t question = text.find('?');
  const std::string_view path = text.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : text.substr(question + 1);

  Pkcs11Uri uri;
  bool typed = false;
  auto on_path = [&](std::string_view name, std::string value) { return path_attribute(uri, typed, name, std::move(value)); };
  if (auto read = each_attribute(path, ';', on_path); !read) return std::unexpected(read.error());
  auto on_query = [&](std::string_view name, std::string value) { return query_attribute(uri, name, std::move(value)); };
  if (auto read = each_attribute(query, '&', on_query); !read) return std::unexpected(read.error());
  // type=secret-key alone is enough to make a token URI fail, but not enough for a key URI, which
  // needs an object or an id.
  const bool names_key = uri.object || uri.id || typed;
  if (names == Names::Key && !uri.object && !uri.id) {
    return std::unexpected(std::string("no object or id: the URI names no key"));
  }
  if (names == Names::Token && names_key) {
    return std::unexpected(std::string("the URI names a key: a token URI names the token alone"));
  }
  // Token fields are blank-padded on the token; a trailing blank in the URI could never match.
  for (auto* field : {&uri.token, &uri.manufacturer, &uri.model, &uri.serial}) {
    if (*field) *field = trimmed(std::move(**field));
  }
  return uri;
}

// RFC 3986's unreserved characters stay as they are; every other byte is %XX.
std::string percent_encoded(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace

// Key fields and module-path are left out, so the result fits parse_pkcs11_token_uri. The label
// "My Token" with slot 3 gives "pkcs11:token=My%20Token;slot-id=3"; with no field set the bare
// scheme remains.
std::string Pkcs11Uri::token_uri() const {
  std::string out(kScheme);
  const auto add = [&](std::string_view name, const std::string& value) {
    if (out.size() > kScheme.size()) out += ';';
    out += fmt::format("{}={}", name, percent_encoded(value));
  };
  if (token) add("token", *token);
  if (manufacturer) add("manufacturer", *manufacturer);
  if (model) add("model", *model);
  if (serial) add("serial", *serial);
  if (slot_id) add("slot-id", std::to_string(*slot_id));
  return out;
}

std::expected<Pkcs11Uri, std::string> parse_pkcs11_uri(std::string_view text) { return parse(text, Names::Key); }

std::expected<Pkcs11Uri, std::string> parse_pkcs11_token_uri(std::string_view text) {
  return parse(text, Names::Token);
}

}  // namespace vx::scp03
