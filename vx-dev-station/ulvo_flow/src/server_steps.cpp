/*
 * Carries an attempt through the key server's part: request a container, open it, check its
 * signature, and check its session keys against the card's answer. Data flows in that order: the
 * fob and the pending INITIALIZE UPDATE exchange go into the request, the parsed container into
 * the signature check, and the payload's fields into the key check. Each step begins its tracker
 * row first and ends it with done or fail, and the error it returns is the one that went through
 * the row. The kind given to that error matters later, when the retry is decided.
 */
#include "server_steps.hpp"

#include <fmt/format.h>

#include "log_target.hpp"
#include "timed_request.hpp"
#include "vx/scp03/aes.hpp"
#include "vx/scp03/derive.hpp"
#include "vx/ulvo/container_key.hpp"
#include "vx/ulvo/signature.hpp"
#include "vx/ulvo_flow/extra_data.hpp"
#include "vx/ulvo_flow/rows.hpp"

namespace vx::ulvo_flow::detail {
namespace {


// The extra data of the container request: the fob and its INITIALIZE UPDATE exchange.
ExtraData extra_data(const IdentifiedFob& fob, const scp03::PendingChannel& pending, const ServerValues& values,
                     const station::FlowDeps& deps) {
  // Filled by position, so the order must match the members of ExtraData; two neighbours of the
  // same type could be swapped without an error from the compiler. The transaction id joins the
  // station, the first eight UID digits and the time in seconds: TPS-01, 04a1b2c3d4e5f6000000 and
  // 1700000000 give TPS-01-04a1b2c3-1700000000.
  return ExtraData{pending.response.key_version,
                   fob.identity.platform_id,
                   fob.identity.card_uid.hex(),
                   values.key_bundle_type,
                   pending.response.card_challenge,
                   pending.response.card_cryptogram,
                   pending.host_challenge,
                   pending.response.sequence_counter,
                   values.station_id,
                   transaction_id(values.station_id, fob.identity.card_uid.hex(), deps.clock())};
}

}  // namespace

std::expected<ulvo::GeneratedContainer, AttemptError> generate_container(AttemptRows& rows, const UlvoJob& job,
                                                                         const UlvoFlowDeps& deps,
                                                                         const std::string& serial,
                                                                         const IdentifiedFob& fob,
                                                                         const scp03::PendingChannel& pending) {
  rows.begin(rows::kGenerate);
  // The JSON is built inside the callable, so each attempt takes a new clock value for its
  // transaction id. The references it captures are used before timed_request returns.
  auto container = timed_request(deps, [&] {
    return ulvo::generate_container(*job.client, job.values.container_type_id, job.seed_uuid, serial,
                                    extra_data_json(extra_data(fob, pending, job.values, deps.card)));
  });
  if (!container) {
    // The prefix goes into a separate string because the HTTP status is taken from the server's
    // own error text below.
    std::string text = "generate container: " + container.error();
    // The server checked the fob's cryptogram and refused it: the keys differ, and another
    // container would cost the card another failed authentication.
    AttemptError error = ulvo::http_status_of(container.error()) == ulvo::kCardDataRefused
                             ? AttemptError::keys_differ(std::move(text))
                             : AttemptError::server(std::move(text));
    return std::unexpected(rows.fail(rows::kGenerate, std::move(error), {.log_at = log::Level::Warn}));
  }
  rows.done(rows::kGenerate);
  log::info(kLog, "Container generated: {}", container->container_uuid);
  return std::move(*container);
}

std::expected<OpenedContainer, AttemptError> open_container(AttemptRows& rows, const UlvoJob& job, ByteView data) {
  rows.begin(rows::kDecrypt);
  // Parsing, decryption and payload parsing share one row, and the first failure ends the step.
  auto parsed = ulvo::parse_container(data);
  if (!parsed) {
    return std::unexpected(
        rows.fail(rows::kDecrypt, AttemptError::server("parse: " + parsed.error()), {.row_text = parsed.error()}));
  }
  auto plain = ulvo::decrypt_payload(parsed->payload, job.container_key);
  if (!plain) {
    return std::unexpected(
        rows.fail(rows::kDecrypt, AttemptError::server("decrypt: " + plain.error()), {.row_text = plain.error()}));
  }
  // A payload that decrypts but cannot be parsed gets the same "decrypt: " prefix as a failed
  // decryption; the text after it tells the two apart.
  auto payload = ulvo::parse_payload(plain->view());
  if (!payload) {
    return std::unexpected(
        rows.fail(rows::kDecrypt, AttemptError::server("decrypt: " + payload.error()), {.row_text = payload.error()}));
  }
  rows.done(rows::kDecrypt);
  // Both parts are moved out together, since the signature check needs the container and the
  // session key check needs the payload.
  return OpenedContainer{std::move(*parsed), std::move(*payload)};
}

std::expected<void, AttemptError> verify_signature(AttemptRows& rows, const ServerValues& values,
                                                   const ulvo::ParsedContainer& container) {
  rows.begin(rows::kVerifySignature);
  const std::string& path = values.signing_pubkey_path;
  // A missing key fails the step instead of skipping the check. Its kind is Setup, not a server
  // error, because the cause lies in the station's configuration.
  if (!values.signing_key) {
    return std::unexpected(
        rows.fail(rows::kVerifySignature,
                  AttemptError::server(fmt::format("signature check: no signing key was loaded from {}", path),
                                       provision::ErrorKind::Setup)));
  }
  if (auto verified = ulvo::verify_container_signature(container, *values.signing_key); !verified) {
    return std::unexpected(
        rows.fail(rows::kVerifySignature, AttemptError::server("container signature INVALID: " + verified.error())));
  }
  log::info(kLog, "container signature VERIFIED ({})", path);
  rows.done(rows::kVerifySignature);
  return {};
}

std::expected<ulvo::SessionKeys, AttemptError> check_session_keys(AttemptRows& rows,
                                                                  std::span<const ulvo::PayloadField> fields,
                                                                  const scp03::PendingChannel& pending) {
  rows.begin(rows::kVerifySessionKeys);
  // Keys missing from the payload or unusable are a server error, while keys that are present but
  // do not match the card are reported as differing keys below.
  auto keys = ulvo::session_keys_from_payload(fields);
  if (!keys) return std::unexpected(rows.fail(rows::kVerifySessionKeys, AttemptError::server(keys.error())));
  // In SCP03 the card cryptogram is computed with S-MAC over the exchange's challenges, so a match
  // shows that server and card derived the same key. The check uses the answer already held in
  // pending. A mismatch is keys_differ, for which next_step has a message of its own that rules
  // out a re-install.
  if (!scp03::check_card_cryptogram(pending, keys->s_mac.view())) {
    return std::unexpected(
        rows.fail(rows::kVerifySessionKeys,
                  AttemptError::keys_differ("ULVO session key mismatch: card cryptogram verification failed"),
                  {.row_text = "card cryptogram mismatch"}));
  }
  rows.done(rows::kVerifySessionKeys);
  return std::move(*keys);
}

}  // namespace vx::ulvo_flow::detail
