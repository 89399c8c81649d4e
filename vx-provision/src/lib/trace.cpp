/*
 * Sends commands to the card and records both directions in an APDU trace. exchange_traced does
 * the work; transmit_traced converts its error to ProvisionError, and traced_exchange packs it as
 * a callable for opening a channel. A redacted span is cut out of the stored bytes and kept as
 * offset and length, from which trace_hex prints a placeholder.
 */
#include "vx/provision/trace.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vx/base/hex.hpp"
#include "vx/scp03/commands.hpp"

namespace vx::provision {
namespace {

std::expected<transport::ResponseApdu, transport::TransportError> exchange_traced(
    transport::CardSession& session, ApduTrace& trace, const transport::CommandApdu& command,
    std::optional<Redaction> redaction) {
  auto encoded = transport::encode(command);
  // A command that cannot be encoded is neither traced nor sent.
  if (!encoded) return std::unexpected(transport::TransportError::io(encoded.error().text()));
  TraceEntry sent{{}, scp03::command_label(*encoded), Direction::Tx, std::nullopt};
  if (redaction && redaction->length != 0) {
    // Never more than the command holds: a span past its end leaves out everything after offset.
    const std::size_t from = std::min(redaction->offset, encoded->size());
    // With offset 8 and length 16, a 20-byte command loses bytes 8 to 19, and the span is stored
    // as 12 bytes.
    const std::size_t to = std::min(from + redaction->length, encoded->size());
    sent.apdu.assign(encoded->begin(), encoded->begin() + static_cast<std::ptrdiff_t>(from));
    sent.apdu.insert(sent.apdu.end(), encoded->begin() + static_cast<std::ptrdiff_t>(to), encoded->end());
    sent.redacted = Redaction{from, to - from};
  } else {
    sent.apdu = *encoded;
  }
  // Recorded before sending, so a failed exchange leaves a Tx entry with no Rx after it.
  trace.push_back(std::move(sent));
  auto response = session.transmit_bytes(*encoded);
  // This buffer still holds the bytes left out of the trace, so it is wiped before the result is
  // checked, on failure too.
  wipe(*encoded);
  if (!response) return std::unexpected(response.error());
  Bytes raw = response->data;
  raw.push_back(response->status.sw1());
  raw.push_back(response->status.sw2());
  trace.push_back(TraceEntry{std::move(raw), std::nullopt, Direction::Rx,
                             std::pair{response->status.sw1(), response->status.sw2()}});
  return response;
}

}  // namespace

std::expected<transport::ResponseApdu, ProvisionError> transmit_traced(transport::CardSession& session,
                                                                       ApduTrace& trace,
                                                                       const transport::CommandApdu& command,
                                                                       std::optional<Redaction> redaction) {
  auto response = exchange_traced(session, trace, command, redaction);
  if (!response) return std::unexpected(ProvisionError::transport(response.error()));
  return std::move(*response);
}

// The callable captures both arguments by reference, so they must outlive it. It passes no
// redaction.
transport::Exchange traced_exchange(transport::CardSession& session, ApduTrace& trace) {
  return [&session, &trace](const transport::CommandApdu& command) {
    return exchange_traced(session, trace, command, std::nullopt);
  };
}

std::string trace_hex(const TraceEntry& entry) {
  if (!entry.redacted || entry.redacted->offset > entry.apdu.size()) return hex::encode(entry.apdu);
  // The stored bytes lack the span, so its offset is exactly where the placeholder belongs.
  const auto split = entry.apdu.begin() + static_cast<std::ptrdiff_t>(entry.redacted->offset);
  return hex::encode(Bytes(entry.apdu.begin(), split)) + fmt::format("<redacted {} bytes>", entry.redacted->length) +
         hex::encode(Bytes(split, entry.apdu.end()));
}

}  // namespace vx::provision
