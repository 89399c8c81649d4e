// The APDU trace of a run and the transmit that fills it: every command goes in as sent
// (after secure messaging) with its label, every response with its status word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/provision/error.hpp"
#include "vx/transport/card_session.hpp"
#include "vx/transport/exchange.hpp"

namespace vx::provision {

enum class Direction : std::uint8_t { Tx, Rx };

// Bytes of a command that the trace leaves out (key material): where they were and how many.
struct Redaction {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const Redaction&) const = default;
};

struct TraceEntry {
  Bytes apdu;                  // TX: command bytes as sent; RX: data followed by SW1 SW2
  std::optional<std::string> label;  // TX only
  Direction direction = Direction::Tx;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> sw;  // RX only
  // TX only: `apdu` lacks these bytes of the command as sent; the rest is as sent.
  std::optional<Redaction> redacted{};
  bool operator==(const TraceEntry&) const = default;
};

// The entry's bytes in lower-case hex, with "<redacted {n} bytes>" where bytes were left out.
[[nodiscard]] std::string trace_hex(const TraceEntry& entry);

using ApduTrace = std::vector<TraceEntry>;

// Sends `command` and records both directions. The bytes `redaction` names (key material
// that must not reach the record) are left out of the trace; the card gets all of them. A transport failure leaves the TX entry alone and becomes a transport error; a
// status other than 90 00 is returned for the caller to judge.
[[nodiscard]] std::expected<transport::ResponseApdu, ProvisionError> transmit_traced(
    transport::CardSession& session, ApduTrace& trace, const transport::CommandApdu& command,
    std::optional<Redaction> redaction = std::nullopt);

// The same as an exchange for the channel opening, which reports transport errors itself.
[[nodiscard]] transport::Exchange traced_exchange(transport::CardSession& session, ApduTrace& trace);

}  // namespace vx::provision
