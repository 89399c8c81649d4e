/*
 * Turns the container's fields into a provisioning input, writes it over the open channel and then
 * checks the fob on a new connection. The request is taken by value because its channel, session
 * keys and UID are used up on the way. The run's report carries the result through: a failed run
 * is summarised at once, while a completed one goes through the read-back first. Both end as a
 * summary, so a caller must look at its success flag and not only at whether a value came back.
 */
#include "delivery.hpp"

#include "vx/provision/run.hpp"
#include "vx/ulvo/ulvo_input.hpp"
#include "vx/ulvo_flow/rows.hpp"
#include "vx/station/validation.hpp"

namespace vx::ulvo_flow::detail {
namespace {

constexpr int kReconnectAttempts = 3;
constexpr provision::RunOptions kRunOptions{245, 1, false, true};

}  // namespace

// Copies field by field, with the items and the key material going through their own clone(). A
// field added to ProvisioningInput needs a line here, or the copy handed to the run keeps that
// field's default.
source::ProvisioningInput clone_input(const source::ProvisioningInput& input) {
  source::ProvisioningInput copy;
  copy.container_name = input.container_name;
  copy.items.reserve(input.items.size());
  for (const auto& item : input.items) copy.items.push_back(item.clone());
  copy.post_perso = input.post_perso;
  copy.channel_keys = input.channel_keys.clone();
  copy.payload_dek = input.payload_dek.clone();
  copy.key_version = input.key_version;
  return copy;
}

std::expected<source::ProvisioningInput, source::SourceError> PreparedInputSource::fetch(ByteView /*uid*/) {
  return clone_input(input_);
}

std::expected<provision::ProvisionSummary, station::ClassifiedError> deliver_and_validate(DeliveryRequest request) {
  const std::string store(rows::kStore);
  const std::string verify(rows::kVerifyCerts);

  auto profile = request.deps.a73c_profile();
  if (!profile) return std::unexpected(station::ClassifiedError{provision::ErrorKind::Setup, profile.error()});
  // The key server's private key blob is checked with the DEK when it is in this process's
  // memory (hex keys); a DEK in a token never leaves it, and the read-back's signature check
  // proves the key instead.
  const station::HexKeys* hex = profile->hex_keys();
  auto input = ulvo::build_ulvo_input(request.fields, std::move(request.session_keys),
                                      hex != nullptr ? hex->s_dek.clone() : SecretBytes());
  if (!input) return std::unexpected(station::ClassifiedError{provision::ErrorKind::KeyServer, input.error()});
  PreparedInputSource source(std::move(*input));

  provision::RunDeps run_deps;
  run_deps.challenge = request.deps.host_challenge;
  run_deps.clock = request.deps.clock;
  // The card must hold a session, as it is dereferenced without a check. The source is passed by
  // reference and has to outlive the run, which gets its input from there. The channel is handed
  // over already open, so the request's own copy is spent after this call.
  auto result =
      provision::run_with_channel(provision::EstablishedSession{std::move(request.channel), std::move(request.fob_uid)},
                                  source, *request.card, kRunOptions, run_deps);
  // A run that failed gets no read-back, so the verify row is not begun and the caller's card
  // session stays open in its optional.
  if (result.report.failed) {
    provision::ProvisionSummary summary = provision::build_summary(std::move(result.report), result.error);
    request.tracker.fail(store, summary.error.value_or("unknown"));
    return summary;
  }
  request.tracker.set(store, station::tracker_status::Done{});

  request.tracker.header(std::string(rows::kDataValidation));
  request.tracker.begin(verify);
  request.card.reset();  // leave the card as it is; validation works on its own connection
  // Must come before build_summary, which moves the report away that the read-back needs.
  const station::RunReadBack read_back = read_back_run(request.fob, request.reader, kReconnectAttempts, result.report,
                                              request.deps);
  provision::ProvisionSummary summary = provision::build_summary(std::move(result.report), result.error);
  summary.fesn = read_back.fesn;
  summary.spid = read_back.spid;
  // Success is judged on the summary built after the read-back, and it decides how the verify row
  // ends; the store row stays done even when validation fails.
  if (summary.success) {
    request.tracker.set(verify, station::tracker_status::Done{});
  } else {
    request.tracker.fail(verify, summary.error.value_or("validation failed"));
  }
  return summary;
}

}  // namespace vx::ulvo_flow::detail
