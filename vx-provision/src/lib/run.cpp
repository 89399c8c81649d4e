/*
 * Drives one provisioning run: it learns the fob's UID, fetches the input for that UID, optionally
 * sets the sleep-mode bit, opens a secure channel or takes over an established one, delivers the
 * payload and closes the channel. A failing step leaves through fail and a complete run through
 * finish; both end by moving the accumulated report into the result, so one Run serves one execute
 * call. stage_ tracks the progress and becomes the stage the report names. The APDU trace lives in
 * the report and is lent to the sleep-mode, channel and payload steps.
 */
#include "vx/provision/run.hpp"

#include <ctime>

#include <fmt/format.h>

#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/provision/payload.hpp"
#include "vx/scp03/commands.hpp"
#include "vx/source/item_tags.hpp"

namespace vx::provision {
namespace {

constexpr std::string_view kLog = "vx_provision::run";

// Carries the state of one run and turns its end into a report.
WrittenObjects written_objects(const std::vector<source::PersoItem>& items) {
  // Encrypted items are skipped, so only plain values reach the report. If a tag occurs twice, the
  // later item wins.
  WrittenObjects written;
  const auto take = [](const source::PersoItem& item) {
    const ByteView value = item.value.view();
    return Bytes(value.begin(), value.end());
  };
  for (const auto& item : items) {
    // The size test also guards the two index reads that follow.
    if (item.encrypt || item.tag.size() != 2) continue;
    const source::ItemTag tag{item.tag[0], item.tag[1]};
    if (tag == source::kTagSpid) written.spid = take(item);
    if (tag == source::kTagDeviceCertificate) written.device_cert = take(item);
    if (tag == source::kTagIcaCertificate) written.ica_cert = take(item);
    if (tag == source::kTagCmsRootCertificate) written.cms_cert = take(item);
  }
  return written;
}

// Keeps references to the card, options and deps, so all three must outlive it.
class Run {
 public:
  Run(transport::CardSession& card, const RunOptions& options, const RunDeps& deps)
      : card_(card), options_(options), deps_(deps) {}

  RunResult execute(RunSession session, source::ProvisioningSource& source) {
    // Recorded before the first card access, so that a run failing early still names its keys.
    if (deps_.payload_keys != nullptr) report_.keys = deps_.payload_keys->identity();
    // Identify the fob.
    auto* established = std::get_if<EstablishedSession>(&session);
    if (established != nullptr) {
      report_.fob_uid = established->uid;
      info("fob connected (pre-established session)", {{"uid", hex::encode(report_.fob_uid)}});
    } else {
      auto uid = card_.read_uid();
      if (!uid) return fail(ProvisionError::transport(uid.error()));
      report_.fob_uid = std::move(*uid);
      info("fob connected", {{"uid", hex::encode(report_.fob_uid)}});
    }

    // Set before the call, because fail without an explicit stage reports whatever stage_ holds.
    stage_ = ProvisioningStage::FetchKeys;
    auto input = source.fetch(report_.fob_uid);
    if (!input) return fail(ProvisionError::source(input.error()));
    // From here on log lines and the report carry the container name; a failure before this point
    // leaves the id at its initial value.
    report_.transaction_id = input->container_name;
    info("provisioning input fetched", {});
    if (input->items.empty()) return fail(ProvisionError::invalid_input("no personalization items"));

    std::optional<SleepModeOutcome> sleep;
    scp03::SecureChannel channel;
    if (established != nullptr) {
      channel = std::move(established->channel);
      // The step borrows the channel that the payload uses afterwards, so it must leave that
      // channel open.
      if (options_.sleep_step) {
        auto outcome = configure_sleep_mode(card_, channel, report_.apdu_trace);
        if (!outcome) return fail(outcome.error(), ProvisioningStage::SleepModeConfig);
        sleep = *outcome;
      }
    } else {
      auto& keys = std::get<StaticKeysSession>(session);
      // Here the step authenticates on its own, before the SELECTs and the channel for the
      // payload.
      if (options_.sleep_step) {
        auto outcome = configure_sleep_mode_with_keys(card_, keys.enc.view(), keys.mac.view(), input->key_version,
                                                      report_.apdu_trace, deps_.challenge);
        if (!outcome) return fail(outcome.error(), ProvisioningStage::SleepModeConfig);
        sleep = *outcome;
      }
      // The status words of these SELECTs are not judged here: a refusal shows at INITIALIZE UPDATE.
      for (const auto& select : {scp03::select_default(), scp03::select_aid(scp03::kAppletAidPrefix)}) {
        if (auto sent = transmit_traced(card_, report_.apdu_trace, select); !sent) return fail(sent.error());
      }
      stage_ = ProvisioningStage::ExternalAuthenticate;
      auto opened = scp03::open(traced_exchange(card_, report_.apdu_trace), input->key_version, keys.enc.view(),
                                keys.mac.view(), options_.security_level, deps_.challenge);
      if (!opened) return fail(ProvisionError::from_channel(opened.error()));
      channel = std::move(*opened);
      info("scp03 channel established", {});
    }

    const PayloadOptions payload{options_.max_block_size, options_.skip_lifecycle};
    // Stands in when no payload key set was supplied: only the DEK slot is filled, from the input.
    // payload_keys may refer to this object, so it has to live until deliver_payload returns.
    const scp03::MemoryKeySet input_dek{SecretBytes(), SecretBytes(), input->payload_dek.clone()};
    const scp03::StaticKeySet& payload_keys = deps_.payload_keys != nullptr ? *deps_.payload_keys : input_dek;
    auto delivered = deliver_payload(card_, channel, input->items, input->post_perso, payload_keys, payload,
                                     report_.apdu_trace);
    // Closed before the result is judged, so that a failed delivery ends the channel too.
    channel.close();
    if (!delivered) return fail(delivered.error().error, delivered.error().stage);

    stage_ = ProvisioningStage::PostPersonalization;
    report_.sleep_mode = sleep;
    report_.written = written_objects(input->items);
    return finish(std::nullopt);
    // `input` (its DEK, channel keys and item values) wipes itself on the way out.
  }

 private:
  // `at` replaces the current stage when the failing step knows it better. The error's text is
  // copied into the report before the error itself is moved into the result.
  RunResult fail(ProvisionError error, std::optional<ProvisioningStage> at = std::nullopt) {
    if (at) stage_ = *at;
    log::emit(log::Level::Error, kLog, "provisioning failed",
              {{"transaction_id", report_.transaction_id},
               {"stage", std::string(wire_name(stage_))},
               {"error", error.text()}});
    report_.error = error.text();
    report_.failed = true;
    report_.sleep_mode.reset();
    return finish(std::move(error));
  }

  // Stamps stage and time last, then moves the report out; report_ must not be read afterwards.
  RunResult finish(std::optional<ProvisionError> error) {
    report_.stage_reached = stage_;
    report_.timestamp_iso8601 = iso8601(deps_.clock());
    return RunResult{std::move(report_), std::move(error)};
  }

  void info(std::string_view message, std::initializer_list<log::Field> extra) {
    std::vector<log::Field> fields{{"transaction_id", report_.transaction_id}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    log::emit(log::Level::Info, kLog, message, fields);
  }

  transport::CardSession& card_;
  const RunOptions& options_;
  const RunDeps& deps_;
  RunReport report_;
  // Starts at ReadUid, so a failed UID read needs no assignment to be reported correctly.
  ProvisioningStage stage_ = ProvisioningStage::ReadUid;
};

}  // namespace

// Formats UTC in whole seconds: 1772352309 gives 2026-03-01T08:05:09Z. A failed conversion or a
// year outside 0 to 9999, which would break the fixed width, gives the epoch text.
std::string iso8601(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr || utc.tm_year + 1900 > 9999 || utc.tm_year + 1900 < 0) {
    return "1970-01-01T00:00:00Z";
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

RunResult run_with_channel(RunSession session, source::ProvisioningSource& source, transport::CardSession& card,
                           const RunOptions& options, const RunDeps& deps) {
  return Run(card, options, deps).execute(std::move(session), source);
}

}  // namespace vx::provision
