// The decrypted container payload: a small header and a list of length-prefixed fields
// whose meaning follows from their position. Field values are key material or close to it,
// so they are held as secret bytes and logged only as the rules below allow.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/base/secret_bytes.hpp"

namespace vx::ulvo {

inline constexpr std::uint32_t kPayloadStartCode = 0x50415901;  // "PAY" 01

// By position in the field list: the value is the position.
enum class PayloadKind : std::uint8_t {
  Uid = 0,
  Fesn = 1,
  Spid = 2,
  Authenticated = 3,
  SEnc = 4,
  SMac = 5,
  SRmac = 6,
  HostCrypto = 7,
  FobPrivKey = 8,
  FobPubCert = 9,
  Irk = 10,
  QtrNfcIca = 11,
  QtrNfcRoot = 12,
  Unknown = 13,  // position 13 and above
};

struct PayloadField {
  std::size_t position = 0;
  PayloadKind kind = PayloadKind::Unknown;
  SecretBytes value;
};

struct ParsedPayload {
  std::uint32_t start_code = 0;
  std::uint32_t word_at_4 = 0;
  std::uint32_t word_at_8 = 0;
  std::uint32_t word_at_12 = 0;
  std::uint32_t fields_length = 0;  // F
  std::vector<PayloadField> fields;
  Bytes trailer;
};

[[nodiscard]] PayloadKind kind_at(std::size_t position);
// "UID", "FESN", "SPID", "Authenticated", "S-ENC", "S-MAC", "S-RMAC", "Host Crypto",
// "Fob Priv Key", "Fob Pub Cert", "IRK", "QTR-NFC-ICA", "QTR-NFC-ROOT", "Unknown".
[[nodiscard]] std::string_view field_label(PayloadKind kind);

// Errors, in the order checked: "payload too short: {n} bytes (min 20)",
// "invalid payload start code: 0x{code:08X}", "data too short for TLV: {n} < {20 + F}",
// "truncated TLV field {i}: declared {L} bytes, only {available} available".
// A single byte left at the end of the field list is ignored.
[[nodiscard]] std::expected<ParsedPayload, std::string> parse_payload(ByteView plain);

// The first field of a kind, or null.
[[nodiscard]] const PayloadField* first_field(std::span<const PayloadField> fields, PayloadKind kind);

// "ULVO payload: {count} fields", then one line per field: keys (session keys, host
// cryptogram, IRK) as "  field[{i}] {label}: <redacted, {L} bytes>", the private key as
// "<card-ready, {L} bytes>", values of 49 bytes or more by their length, shorter ones in hex.
[[nodiscard]] std::vector<std::string> payload_log_lines(std::span<const PayloadField> fields);
// The same lines at INFO.
void log_payload(std::span<const PayloadField> fields);

}  // namespace vx::ulvo
