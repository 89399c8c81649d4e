// A PKCS#11 URI (RFC 7512) naming one secret key in a token, such as
//   pkcs11:token=vx-line;object=a73c-enc
//   pkcs11:token=vx-line;id=%01%02;type=secret-key?module-path=/usr/lib/softhsm/libsofthsm2.so
// Read strictly: an attribute this station does not act on is refused rather than ignored, so
// a misspelt one never widens what matches. A PIN is never taken from a URI.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"

namespace vx::scp03 {

struct Pkcs11Uri {
  // Which token: each given attribute must equal the token's (blank padding left out).
  std::optional<std::string> token;         // CK_TOKEN_INFO label
  std::optional<std::string> manufacturer;  // CK_TOKEN_INFO manufacturerID
  std::optional<std::string> model;         // CK_TOKEN_INFO model
  std::optional<std::string> serial;        // CK_TOKEN_INFO serialNumber
  std::optional<std::uint64_t> slot_id;
  // Which key in it: its CKA_LABEL and CKA_ID; type, when given, is "secret-key".
  std::optional<std::string> object;
  std::optional<Bytes> id;
  // The query's module-path: the module's absolute file name.
  std::optional<std::string> module_path;

  // The token-selecting attributes alone, to tell whether two keys are in one token.
  [[nodiscard]] bool same_token(const Pkcs11Uri& other) const;
  // How messages name the key: the object label, else "id {hex}".
  [[nodiscard]] std::string key_name() const;
  // How messages name the token: its label, else "slot {id}", else "any token".
  [[nodiscard]] std::string token_name() const;
  // The token-selecting attributes as a URI of their own, percent-encoded where needed:
  // "pkcs11:token=vx-line" ("pkcs11:" when none is given). No key, no module.
  [[nodiscard]] std::string token_uri() const;
  bool operator==(const Pkcs11Uri&) const = default;
};

// Whether the text is written as a PKCS#11 URI at all ("pkcs11:" in any case).
[[nodiscard]] bool is_pkcs11_uri(std::string_view text);

// Errors: "not a PKCS#11 URI", "bad percent-encoding in `{attribute}`", "attribute `{name}`
// given twice", "attribute `{name}` is not supported", "a PIN is never read from a key
// reference", "type must be secret-key", "slot-id must be a number", "module-path must be an
// absolute file name", "no object or id: the URI names no key".
[[nodiscard]] std::expected<Pkcs11Uri, std::string> parse_pkcs11_uri(std::string_view text);

// A URI naming a token alone, into which keys are written under labels of their own:
// "pkcs11:token=vx-line?module-path=/usr/lib/softhsm/libsofthsm2.so". Read as strictly;
// errors as above, and "the URI names a key: a token URI names the token alone" for an
// object, id or type.
[[nodiscard]] std::expected<Pkcs11Uri, std::string> parse_pkcs11_token_uri(std::string_view text);

}  // namespace vx::scp03
