// The reading rules for long or mis-sized responses: GET RESPONSE chaining on 61 xx and the
// re-send with the card's length on 6C xx.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "vx/base/bytes.hpp"
#include "vx/transport/apdu.hpp"
#include "vx/transport/errors.hpp"
#include "vx/transport/exchange.hpp"

namespace vx::transport {

inline constexpr int kMaxChainingPasses = 32;

struct ChainingError {
  enum class Kind : std::uint8_t { LoopExceeded, Status, Transport };
  Kind kind = Kind::Transport;
  StatusWord status;         // Status
  TransportError transport;  // Transport

  // "GET-RESPONSE chaining loop exceeded 32 iterations", the status word's display form,
  // or the transport error's text.
  [[nodiscard]] std::string text() const;
};

// GET RESPONSE: 00 C0 00 00, Le 00.
[[nodiscard]] CommandApdu get_response_command();

// Sends `command` and gathers its data: 61 xx appends a GET RESPONSE answer, 6C xx repeats
// the command with Le = xx and replaces what was gathered; 90 00 ends the read; any other
// status fails. More than 32 passes fail before the next response is examined.
[[nodiscard]] std::expected<Bytes, ChainingError> read_chained(const Exchange& exchange,
                                                               const CommandApdu& command);

// Sends `command`; on 6C xx sends it once more with Le = xx and returns that answer as it is.
[[nodiscard]] std::expected<ResponseApdu, TransportError> transmit_with_le_correction(
    const Exchange& exchange, const CommandApdu& command);

}  // namespace vx::transport
