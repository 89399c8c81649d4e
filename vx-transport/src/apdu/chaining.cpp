/*
 * Follows up on responses that announce more data or a corrected length, sending everything
 * through the caller's Exchange. One routine loops until the card reports success or an error and
 * returns the collected data; the other corrects the length at most once and leaves the final
 * status to its caller.
 */
#include "vx/transport/chaining.hpp"

#include <fmt/format.h>

namespace vx::transport {

std::string ChainingError::text() const {
  switch (kind) {
    case Kind::LoopExceeded:
      return fmt::format("GET-RESPONSE chaining loop exceeded {} iterations", kMaxChainingPasses);
    case Kind::Status: return status.display();
    case Kind::Transport: return transport.text();
  }
  return transport.text();
}

CommandApdu get_response_command() { return CommandApdu{0x00, 0xC0, 0x00, 0x00, {}, 0}; }

std::expected<Bytes, ChainingError> read_chained(const Exchange& exchange, const CommandApdu& command) {
  auto response = exchange(command);
  if (!response) return std::unexpected(ChainingError{ChainingError::Kind::Transport, {}, response.error()});
  Bytes gathered = std::move(response->data);
  StatusWord status = response->status;
  for (int pass = 1;; ++pass) {
    // The first response is examined in pass 1, so up to 33 commands can go out; the answer to the
    // 33rd is dropped even if it is 90 00.
    if (pass > kMaxChainingPasses) return std::unexpected(ChainingError{ChainingError::Kind::LoopExceeded, {}, {}});
    if (status.sw1() == 0x61) {
      response = exchange(get_response_command());
      if (!response) return std::unexpected(ChainingError{ChainingError::Kind::Transport, {}, response.error()});
      gathered.insert(gathered.end(), response->data.begin(), response->data.end());
    } else if (status.sw1() == 0x6C) {
      // Copies the caller's command so only Le differs: 6C 10 repeats it with Le 16.
      CommandApdu again = command;
      again.le = status.sw2();
      response = exchange(again);
      if (!response) return std::unexpected(ChainingError{ChainingError::Kind::Transport, {}, response.error()});
      // The repeat answers the whole command again, so appending would duplicate data.
      gathered = std::move(response->data);
    } else if (status.is_success()) {
      return gathered;
    } else {
      return std::unexpected(ChainingError{ChainingError::Kind::Status, status, {}});
    }
    status = response->status;
  }
}

std::expected<ResponseApdu, TransportError> transmit_with_le_correction(const Exchange& exchange,
                                                                        const CommandApdu& command) {
  auto response = exchange(command);
  // Transport errors and other statuses, 61 xx included, go back unchanged.
  if (!response || response->status.sw1() != 0x6C) return response;
  CommandApdu again = command;
  again.le = response->status.sw2();
  return exchange(again);
}

}  // namespace vx::transport
