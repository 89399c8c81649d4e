#include "vx/provision/trace.hpp"

#include "vx/scp03/commands.hpp"

namespace vx::provision {
namespace {

std::expected<transport::ResponseApdu, transport::TransportError> exchange_traced(
    transport::CardSession& session, ApduTrace& trace, const transport::CommandApdu& command, const Bytes* recorded) {
  auto encoded = transport::encode(command);
  if (!encoded) return std::unexpected(transport::TransportError::io(encoded.error().text()));
  trace.push_back(TraceEntry{recorded != nullptr ? *recorded : *encoded, scp03::command_label(*encoded),
                             Direction::Tx, std::nullopt});
  auto response = session.transmit_bytes(*encoded);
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
                                                                       const Bytes* recorded) {
  auto response = exchange_traced(session, trace, command, recorded);
  if (!response) return std::unexpected(ProvisionError::transport(response.error()));
  return std::move(*response);
}

transport::Exchange traced_exchange(transport::CardSession& session, ApduTrace& trace) {
  return [&session, &trace](const transport::CommandApdu& command) {
    return exchange_traced(session, trace, command, nullptr);
  };
}

}  // namespace vx::provision
