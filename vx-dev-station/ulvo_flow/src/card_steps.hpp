// The attempt's steps on the card before the key server is asked: connect to the expected
// fob, identify it, select the fob applet and open the INITIALIZE UPDATE exchange. Each
// step writes its tracker row; a failure is card-side.
#pragma once

#include <expected>
#include <string>

#include "attempt_rows.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/station/nfc_state.hpp"
#include "vx/transport/card_session.hpp"

namespace vx::ulvo_flow::detail {

// The fob as the attempt knows it once identified.
struct IdentifiedFob {
  ChipUid chip_uid;  // as the connection read it
  station::FobIdentity identity;
};

// "Connect to card": a session on the fob `fob` stands for, one connect attempt. The row
// shows the connection's text, the error has the "connect: " prefix.
[[nodiscard]] std::expected<transport::CardSession, AttemptError> connect_card(AttemptRows& rows, station::ExpectedFob& fob,
                                                                               const station::FlowDeps& deps,
                                                                               const std::string& reader);

// "Select ISD": the fob's identity from the card manager, logged.
[[nodiscard]] IdentifiedFob identify_fob(AttemptRows& rows, transport::CardSession& card, const station::ExpectedFob& fob);

// "Select Key Fob Applet".
[[nodiscard]] std::expected<void, AttemptError> select_applet(AttemptRows& rows, transport::CardSession& card);

// "Get ULVO Data", then "Initialize SCP03": INITIALIZE UPDATE on key version 0 with a new
// host challenge; the channel's first step, the second comes once the key server has
// answered. A challenge source that fails leaves the row in progress.
[[nodiscard]] std::expected<scp03::PendingChannel, AttemptError> initialize_update(AttemptRows& rows,
                                                                                   transport::CardSession& card,
                                                                                   const station::FlowDeps& deps);

}  // namespace vx::ulvo_flow::detail
