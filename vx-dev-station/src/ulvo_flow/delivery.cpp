#include "delivery.hpp"

#include "vx/provision/run.hpp"
#include "vx/station/ulvo/ulvo_input.hpp"
#include "vx/station/ulvo_flow/attempt.hpp"
#include "vx/station/validation.hpp"

namespace vx::station::ulvo_flow_detail {
namespace {

constexpr int kReconnectAttempts = 3;
constexpr provision::RunOptions kRunOptions{245, 1, false, true};

}  // namespace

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

std::expected<provision::ProvisionSummary, std::string> deliver_and_validate(DeliveryRequest request) {
  const std::string store(ulvo_rows::kStore);
  const std::string verify(ulvo_rows::kVerifyCerts);

  auto profile = request.deps.a73c_profile();
  if (!profile) return std::unexpected(profile.error());
  auto input = ulvo::build_ulvo_input(request.fields, std::move(request.session_keys), std::move(profile->s_dek));
  if (!input) return std::unexpected(input.error());
  PreparedInputSource source(std::move(*input));

  provision::RunDeps run_deps;
  run_deps.challenge = request.deps.host_challenge;
  run_deps.clock = request.deps.clock;
  auto result =
      provision::run_with_channel(provision::EstablishedSession{std::move(request.channel), std::move(request.fob_uid)},
                                  source, *request.card, kRunOptions, run_deps);
  if (result.report.failed) {
    provision::ProvisionSummary summary = provision::build_summary(std::move(result.report), result.error);
    request.tracker.fail(store, summary.error.value_or("unknown"));
    return summary;
  }
  request.tracker.set(store, tracker_status::Done{});

  request.tracker.header(std::string(ulvo_rows::kDataValidation));
  request.tracker.begin(verify);
  request.card.reset();  // leave the card as it is; validation works on its own connection
  auto again = request.fob.connect(request.deps, request.reader, kReconnectAttempts);
  if (!again) {
    const bool other_fob = again.error().different_fob();
    // Another fob in this one's place is named in the record and never read as this one.
    if (other_fob) result.report.found_uid = again.error().found_uid;
    provision::ProvisionSummary summary = provision::build_summary(std::move(result.report), result.error);
    request.tracker.fail(verify, other_fob ? again.error().text : "reconnect failed");
    summary.error = other_fob ? again.error().text : "Validation reconnect failed";
    summary.success = false;
    return summary;
  }
  provision::ProvisionSummary summary = provision::build_summary(std::move(result.report), result.error);
  const auto report = validate_fob(*again, request.deps);
  if (!report) {
    const std::string text = report.error().text();
    request.tracker.fail(verify, text);
    summary.error = "Validation error: " + text;
    summary.success = false;
    return summary;
  }
  summary.fesn = value_text(report->fesn);
  summary.spid = value_text(report->spid);
  if (report->signature != SignatureStatus::Valid) {
    request.tracker.fail(verify, "signature invalid");
    summary.error = "Validation failed: " + report->signature_detail.value_or("");
    summary.success = false;
    return summary;
  }
  request.tracker.set(verify, tracker_status::Done{});
  return summary;
}

}  // namespace vx::station::ulvo_flow_detail
