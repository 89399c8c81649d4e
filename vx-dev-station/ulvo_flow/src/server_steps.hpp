// The attempt's steps on the key server's side of the work: have the server make a container
// for the fob, open it, check its signature and the session keys it carries against the
// card's INITIALIZE UPDATE response. Each step writes its tracker row; a failure is
// server-side.
#pragma once

#include <expected>
#include <string>

#include "attempt_rows.hpp"
#include "card_steps.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/ulvo/container.hpp"
#include "vx/ulvo/payload.hpp"
#include "vx/ulvo/session_keys.hpp"
#include "vx/ulvo_flow/attempt.hpp"

namespace vx::ulvo_flow::detail {

// "Generate ULVO Container" for the fob of `serial`, with the extra data of the fob and its
// INITIALIZE UPDATE exchange.
[[nodiscard]] std::expected<ulvo::GeneratedContainer, AttemptError> generate_container(
    AttemptRows& rows, const UlvoJob& job, const UlvoFlowDeps& deps, const std::string& serial,
    const IdentifiedFob& fob, const scp03::PendingChannel& pending);

// A container parsed and its payload decrypted and parsed.
struct OpenedContainer {
  ulvo::ParsedContainer container;
  ulvo::ParsedPayload payload;
};

// "Decrypt Container" with the job's container key. The row shows the parser's or the
// decryption's own text, the error its prefix ("parse: ", "decrypt: ").
[[nodiscard]] std::expected<OpenedContainer, AttemptError> open_container(AttemptRows& rows, const UlvoJob& job,
                                                                          ByteView data);

// "Verify Container Signature" with the signing key of the job's server values.
[[nodiscard]] std::expected<void, AttemptError> verify_signature(AttemptRows& rows, const ServerValues& values,
                                                                 const ulvo::ParsedContainer& container);

// "Verify Session Keys": the payload's session keys, which must give the card cryptogram
// of the exchange.
[[nodiscard]] std::expected<ulvo::SessionKeys, AttemptError> check_session_keys(
    AttemptRows& rows, std::span<const ulvo::PayloadField> fields, const scp03::PendingChannel& pending);

}  // namespace vx::ulvo_flow::detail
