// The station's TLS private key, prepared for the TLS layer: read from its PEM file
// (plain, or encrypted PKCS#8 with PBES2), decrypted in memory with the operator's
// passphrase and re-encoded as a plain PKCS#8 PEM that never touches the disk.
#pragma once

#include <expected>
#include <string>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::station::ulvo {

// `key_file` is the file's content. Errors, checked in this order:
// "key is not valid UTF-8: {error}", "parse key PEM: {error}",
// "private key is encrypted but no passphrase provided", "parse encrypted key DER: {error}",
// "decrypt private key: {error}" (also for encryption schemes other than PBES2).
// A block with any other label is re-labelled as a plain PKCS#8 key, its bytes unchanged.
[[nodiscard]] std::expected<SecretBytes, std::string> client_key_pem(ByteView key_file, ByteView passphrase);

}  // namespace vx::station::ulvo
