// The delivery part of an attempt, once the secure channel is open: the provisioning input
// built from the container, the provisioning run over the open channel, and the validation of
// the fob on a new connection.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "card_steps.hpp"
#include "vx/provision/audit.hpp"
#include "vx/scp03/channel.hpp"
#include "vx/source/provisioning_input.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/station/step_tracker.hpp"
#include "vx/ulvo/payload.hpp"
#include "vx/ulvo/session_keys.hpp"
#include "vx/transport/card_session.hpp"

namespace vx::ulvo_flow::detail {

// Hands out a copy of one prepared input, whatever UID it is asked for.
class PreparedInputSource final : public source::ProvisioningSource {
 public:
  explicit PreparedInputSource(source::ProvisioningInput input) : input_(std::move(input)) {}
  [[nodiscard]] std::expected<source::ProvisioningInput, source::SourceError> fetch(ByteView uid) override;

 private:
  source::ProvisioningInput input_;
};

[[nodiscard]] source::ProvisioningInput clone_input(const source::ProvisioningInput& input);

struct DeliveryRequest {
  const std::string& reader;
  std::optional<transport::CardSession>& card;  // closed before the validation reconnects
  scp03::SecureChannel channel;                 // open, EXTERNAL AUTHENTICATE done
  Bytes fob_uid;                                // the identity's card UID
  std::span<const ulvo::PayloadField> fields;
  ulvo::SessionKeys session_keys;
  station::StepTracker& tracker;
  const station::FlowDeps& deps;
  station::ExpectedFob& fob;  // validation reconnects to this fob only
};

// The summary of the run and validation, successful or not (the rows "Store Personalization
// Data" and "Verify certs + signature" tell which part failed). The error is a failure to
// set the delivery up (profile: Setup; the container's input: KeyServer), before any row changed.
[[nodiscard]] std::expected<provision::ProvisionSummary, station::ClassifiedError> deliver_and_validate(
    DeliveryRequest request);

}  // namespace vx::ulvo_flow::detail
