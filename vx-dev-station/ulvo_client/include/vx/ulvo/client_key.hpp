// The station's TLS private key, prepared for the TLS layer: read from its PEM file
// (plain, or encrypted PKCS#8 with PBES2), decrypted in memory with the operator's
// passphrase and re-encoded as a plain PKCS#8 PEM that never touches the disk.
#pragma once

#include <expected>
#include <string>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::ulvo {

// Why the station's TLS identity could not be prepared. `passphrase`: the key is encrypted
// and the passphrase given (none, or a wrong one) does not open it, which the operator
// corrects; otherwise the files or the TLS layer are at fault.
struct IdentityError {
  std::string text;
  bool passphrase = false;
  bool operator==(const IdentityError&) const = default;
};

// `key_file` is the file's content. Errors, checked in this order:
// "key is not valid UTF-8: {error}", "parse key PEM: {error}",
// "private key is encrypted but no passphrase provided" (passphrase), "parse encrypted key
// DER: {error}", "decrypt private key: encryption scheme {name} is not PBES2",
// "decrypt private key: {error}" (passphrase: PBES2 does not decrypt with it).
// A block with any other label is re-labelled as a plain PKCS#8 key, its bytes unchanged.
[[nodiscard]] std::expected<SecretBytes, IdentityError> client_key_pem(ByteView key_file, ByteView passphrase);

}  // namespace vx::ulvo
