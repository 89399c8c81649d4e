// The pure checks behind reading a container folder: the SPID hash in the folder name, the
// Base64 IRK, the EC private scalar in a private key's DER and the DER length check.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::source {

inline constexpr std::size_t kSpidHashLength = 40;
inline constexpr std::size_t kIrkLength = 16;
inline constexpr std::size_t kEcScalarLength = 32;

// The text after the folder name's last '-' (the whole name without one), which must be
// 40 hex digits of either case; returned as written.
// Error: "invalid SPID hash: expected 40 hex chars, got '{hash}'".
[[nodiscard]] std::expected<std::string, std::string> spid_hash_from_name(std::string_view folder_name);

// The IRK file's text: white space around it trimmed, Base64-decoded, 16 bytes.
// Errors: "base64 decode: {decoder error}", "IRK must be 16 bytes, got {n}".
[[nodiscard]] std::expected<SecretBytes, std::string> irk_from_text(std::string_view file_text);

// The 32 bytes after the first 04 20 pair that starts at least 35 bytes before the end.
// Error: "could not find EC scalar (04 20) in private key DER".
[[nodiscard]] std::expected<SecretBytes, std::string> find_ec_scalar(ByteView private_key_der);

// A certificate file must be one DER SEQUENCE whose declared length matches the file.
// Forms the check cannot read (indefinite length, lengths of 3 or more bytes, a header cut
// short in its long length) pass. Errors, with `label` in front: "{label} is empty",
// "{label} does not start with DER SEQUENCE tag (0x30)",
// "{label} DER length mismatch: declared {d} bytes, actual {n} bytes (truncated?)".
[[nodiscard]] std::expected<void, std::string> check_der_length(std::string_view label, ByteView der);

}  // namespace vx::source
