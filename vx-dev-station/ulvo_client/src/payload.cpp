/*
 * Parses a decrypted payload into fields and describes them for the log. A fixed 20-byte head
 * gives the length of a list of length-prefixed fields, and whatever follows the list is kept as
 * the trailer. Fields carry no tag: their place in the list decides their kind, which in turn
 * decides the label and whether the value may be logged.
 */
#include "vx/ulvo/payload.hpp"

#include <fmt/format.h>

#include "byte_reader.hpp"
#include "log_target.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"

namespace vx::ulvo {
namespace {

constexpr std::size_t kHexLogLimit = 49;  // from this length on only the length is logged

// Kinds listed here are logged by length only. A new secret kind has to be added, or values of up
// to 48 bytes would appear in the log as hex.
bool is_redacted(PayloadKind kind) {
  switch (kind) {
    case PayloadKind::SEnc:
    case PayloadKind::SMac:
    case PayloadKind::SRmac:
    case PayloadKind::HostCrypto:
    case PayloadKind::Irk:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The enumerators double as list positions, so their order must follow the payload and Unknown
// must stay last. Positions past the known ones map to Unknown.
PayloadKind kind_at(std::size_t position) {
  return position < static_cast<std::size_t>(PayloadKind::Unknown) ? static_cast<PayloadKind>(position)
                                                                    : PayloadKind::Unknown;
}

// Without a default case, compilers that warn about unhandled enumerators will point out a kind
// that has no label.
std::string_view field_label(PayloadKind kind) {
  switch (kind) {
    case PayloadKind::Uid: return "UID";
    case PayloadKind::Fesn: return "FESN";
    case PayloadKind::Spid: return "SPID";
    case PayloadKind::Authenticated: return "Authenticated";
    case PayloadKind::SEnc: return "S-ENC";
    case PayloadKind::SMac: return "S-MAC";
    case PayloadKind::SRmac: return "S-RMAC";
    case PayloadKind::HostCrypto: return "Host Crypto";
    case PayloadKind::FobPrivKey: return "Fob Priv Key";
    case PayloadKind::FobPubCert: return "Fob Pub Cert";
    case PayloadKind::Irk: return "IRK";
    case PayloadKind::QtrNfcIca: return "QTR-NFC-ICA";
    case PayloadKind::QtrNfcRoot: return "QTR-NFC-ROOT";
    case PayloadKind::Unknown: break;
  }
  return "Unknown";
}

std::expected<ParsedPayload, std::string> parse_payload(ByteView plain) {
  const std::size_t n = plain.size();
  if (n < 20) return std::unexpected(fmt::format("payload too short: {} bytes (min 20)", n));
  ParsedPayload out;
  // The size check above guarantees these reads succeed, so the results are dereferenced directly.
  out.start_code = *detail::be32(plain, 0);
  if (out.start_code != kPayloadStartCode) {
    return std::unexpected(fmt::format("invalid payload start code: 0x{:08X}", out.start_code));
  }
  // At least 20 bytes: the four words after the start code are all there.
  out.word_at_4 = *detail::be32(plain, 4);
  out.word_at_8 = *detail::be32(plain, 8);
  out.word_at_12 = *detail::be32(plain, 12);
  out.fields_length = *detail::be32(plain, 16);
  // Added in 64 bits: a declared length of 0xFFFFFFFF gives 4294967315 and fails the check below,
  // where 32 bits would wrap to 19.
  const std::uint64_t end = 20 + std::uint64_t{out.fields_length};
  if (n < end) return std::unexpected(fmt::format("data too short for TLV: {} < {}", n, end));

  const ByteView list = plain.subspan(20, out.fields_length);
  std::size_t pos = 0;
  // pos never passes the end of the list, so the subtraction cannot wrap. A single byte left over
  // is too short for a length and ends the loop without an error.
  while (list.size() - pos >= 2) {
    const std::size_t length = *detail::be16(list, pos);
    pos += 2;
    const std::size_t available = list.size() - pos;
    if (length > available) {
      return std::unexpected(fmt::format("truncated TLV field {}: declared {} bytes, only {} available",
                                         out.fields.size(), length, available));
    }
    // An empty field is stored as well and keeps its position; skipping it would shift the kind of
    // those after it. A field of length 2 followed by one of length 0 moves pos from 0 to 4 and
    // then to 6.
    const std::size_t position = out.fields.size();
    out.fields.push_back({position, kind_at(position), SecretBytes(list.subspan(pos, length))});
    pos += length;
  }
  out.trailer.assign(plain.begin() + static_cast<std::ptrdiff_t>(end), plain.end());
  return out;
}

// Asked for Unknown, this finds the first field beyond the known positions. The pointer refers to
// the caller's storage.
const PayloadField* first_field(std::span<const PayloadField> fields, PayloadKind kind) {
  for (const auto& field : fields) {
    if (field.kind == kind) return &field;
  }
  return nullptr;
}

std::vector<std::string> payload_log_lines(std::span<const PayloadField> fields) {
  std::vector<std::string> lines;
  lines.reserve(fields.size() + 1);
  lines.push_back(fmt::format("ULVO payload: {} fields", fields.size()));
  for (const auto& field : fields) {
    const std::string_view label = field_label(field.kind);
    const std::size_t length = field.value.size();
    // The kind is tested before the length, since a short key would otherwise reach the hex
    // branch.
    if (is_redacted(field.kind)) {
      lines.push_back(fmt::format("  field[{}] {}: <redacted, {} bytes>", field.position, label, length));
    } else if (field.kind == PayloadKind::FobPrivKey) {
      lines.push_back(fmt::format("  field[{}] {}: <card-ready, {} bytes>", field.position, label, length));
    } else if (length >= kHexLogLimit) {
      lines.push_back(fmt::format("  field[{}] {}: {} bytes", field.position, label, length));
    } else {
      lines.push_back(fmt::format("  field[{}] {}: {}", field.position, label, hex::encode(field.value.view())));
    }
  }
  return lines;
}

void log_payload(std::span<const PayloadField> fields) {
  // Each line is passed as an argument, not as the format, so braces in it would have no effect.
  for (const auto& line : payload_log_lines(fields)) log::info(detail::kLog, "{}", line);
}

}  // namespace vx::ulvo
