// EXTERNAL AUTHENTICATE with the session keys the key server put in the container: the
// secure channel the provisioning run continues on.
#pragma once

#include <expected>
#include <string>

#include "card_steps.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/station/ulvo/session_keys.hpp"
#include "vx/transport/card_session.hpp"

namespace vx::station::ulvo_flow_detail {

// The channel at C-MAC level, with the card's key version and sequence counter; the error
// is the text after "EA: ".
[[nodiscard]] std::expected<scp03::SecureChannel, std::string> external_authenticate(
    transport::CardSession& card, const ulvo::SessionKeys& keys, const InitUpdateExchange& exchange);

}  // namespace vx::station::ulvo_flow_detail
