// The provisioning input built from a decrypted container: the fob's items in write order,
// the standard post-personalization commands and the session keys, with the private key
// blob checked against the static DEK and forwarded unopened.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"
#include "vx/source/provisioning_input.hpp"
#include "vx/ulvo/payload.hpp"
#include "vx/ulvo/session_keys.hpp"

namespace vx::ulvo {

inline constexpr std::size_t kCardReadyKeyLength = 48;
inline constexpr std::size_t kKeyPaddingStart = 32;

// The blob must be 48 bytes whose AES-128-CBC (zero IV) decryption under the DEK ends in
// ISO 9797-1 method 2 padding starting exactly at byte 32. Errors:
// "ULVO private key: expected 48 card-ready bytes, got {n}",
// "ULVO private key: S-DEK decrypt failed: AES-CBC decrypt: {cause}",
// "ULVO private key: S-DEK decryption has no valid ISO 9797-1 M2 padding (wrong key or format?)".
// The decrypted copy is wiped on every path.
[[nodiscard]] std::expected<void, std::string> check_private_key_blob(ByteView blob, ByteView static_dek);

// Items, each the first field of its kind copied unchanged and not flagged for encryption:
// A0 03 private key blob (checked and logged), A0 01 SPID, A0 02 device certificate, A0 04
// ICA, A0 05 CMS root, A0 06 BLE IRK; kinds without a field are skipped. `static_dek` is
// the DEK of the fob type's static key profile (the caller looks it up); it becomes the
// input's payload DEK. Empty: the DEK is not in this process (it stays in a token), so the
// private key blob goes to the fob unchecked here, and the read-back's signature check
// proves it. The container name is "ulvo-{process id, lower-case hex, 4+ digits}".
[[nodiscard]] std::expected<source::ProvisioningInput, std::string> build_ulvo_input(
    std::span<const PayloadField> fields, SessionKeys keys, SecretBytes static_dek);

}  // namespace vx::ulvo
