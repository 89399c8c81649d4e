#include "vx/station/ulvo_flow/attempt.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "delivery.hpp"
#include "log_target.hpp"
#include "vx/base/file_read.hpp"
#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/scp03/aes.hpp"
#include "vx/scp03/commands.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/station/ulvo/api.hpp"
#include "vx/station/ulvo/container.hpp"
#include "vx/station/ulvo/payload.hpp"
#include "vx/station/ulvo/session_keys.hpp"
#include "vx/station/ulvo/signature.hpp"
#include "vx/station/ulvo_flow/extra_data.hpp"

namespace vx::station {
namespace {

using ulvo_flow_detail::kLog;
namespace rows = ulvo_rows;

constexpr std::size_t kInitUpdateLength = 32;

AttemptError card_side(std::string text) { return {std::move(text), false}; }
AttemptError server_side(std::string text) { return {std::move(text), true}; }

// One attempt's steps, each a row of the tracker. The card session lives here so that every
// way out closes it.
class Attempt {
 public:
  Attempt(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps, ExpectedFob& fob)
      : reader_(reader), job_(job), deps_(deps), flow_(deps.card), tracker_(*job.tracker), fob_(fob) {}

  AttemptResult run() {
    if (auto failed = open_card()) return *failed;
    if (auto failed = initialize_update()) return *failed;
    const std::string serial = fob_serial(chip_uid_, card_uid_);
    log::info(kLog, "product serial: {}", serial);

    tracker_.begin(std::string(rows::kGenerate));
    auto container = timed([&] {
      return ulvo::generate_container(*job_.client, job_.values.container_type_id, job_.seed_uuid, serial,
                                      extra_data_json(extra_data()));
    });
    if (!container) {
      return fail_row(rows::kGenerate, server_side("generate container: " + container.error()), log::Level::Warn);
    }
    done(rows::kGenerate);
    log::info(kLog, "Container generated: {}", container->container_uuid);

    tracker_.begin(std::string(rows::kDecrypt));
    auto parsed = ulvo::parse_container(container->data);
    if (!parsed) return fail_row(rows::kDecrypt, parsed.error(), server_side("parse: " + parsed.error()));
    auto plain = ulvo::decrypt_payload(parsed->payload, job_.container_key);
    if (!plain) return fail_row(rows::kDecrypt, plain.error(), server_side("decrypt: " + plain.error()));
    auto payload = ulvo::parse_payload(plain->view());
    if (!payload) return fail_row(rows::kDecrypt, payload.error(), server_side("decrypt: " + payload.error()));
    done(rows::kDecrypt);

    if (auto failed = verify_signature(*parsed)) return *failed;
    ulvo::log_payload(payload->fields);

    tracker_.begin(std::string(rows::kVerifySessionKeys));
    auto keys = ulvo::session_keys_from_payload(payload->fields);
    if (!keys) return fail_row(rows::kVerifySessionKeys, server_side(keys.error()));
    scp03::Cryptogram expected = scp03::card_cryptogram(keys->s_mac.view(), host_, init_.card_challenge);
    const bool matches = scp03::equal_constant_time(expected, init_.card_cryptogram);
    wipe(expected);
    if (!matches) {
      return fail_row(rows::kVerifySessionKeys, "card cryptogram mismatch",
                      server_side("ULVO session key mismatch: card cryptogram verification failed"));
    }
    done(rows::kVerifySessionKeys);

    tracker_.begin(std::string(rows::kExternalAuthenticate));
    auto channel = external_authenticate(*keys);
    if (!channel) return fail_row(rows::kExternalAuthenticate, card_side("EA: " + channel.error()));
    done(rows::kExternalAuthenticate);

    tracker_.header(std::string(rows::kProvisionData));
    tracker_.begin(std::string(rows::kStore));
    // The journal row, on disk before the first STORE DATA; none, no delivery.
    journal::OperationStart start;
    start.flow = journal::Flow::ServerDriven;
    start.reader = reader_;
    start.chip_uid = chip_uid_;
    start.card_uid = card_uid_;
    start.source = entry_source(*container);
    auto entry = JournalEntry::begin(flow_, std::move(start));
    if (!entry) return fail_row(rows::kStore, card_side(entry.error()), log::Level::Error);
    log::info(kLog, "SCP03 established, delivering payload");
    auto summary = ulvo_flow_detail::deliver_and_validate(ulvo_flow_detail::DeliveryRequest{
        reader_, card_, std::move(*channel), identity_.card_uid, payload->fields, std::move(*keys), tracker_, flow_,
        fob_});
    card_.reset();
    if (!summary) {
      log::error(kLog, "Provisioning error: {}", summary.error());
      (void)entry->finish(false, summary.error());
      return server_side(summary.error());
    }
    report(*summary, serial, container->container_uuid);
    summary->source = entry_source(*container);
    summary->journal_id = entry->id();
    (void)entry->finish(*summary);
    return std::move(*summary);
  }

 private:
  template <class Call>
  std::invoke_result_t<Call&> timed(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    if (deps_.on_server_request) deps_.on_server_request(std::chrono::steady_clock::now() - start);
    return result;
  }

  void done(std::string_view row) { tracker_.set(std::string(row), tracker_status::Done{}); }

  // What the journal names as the fob's source: the server's container UUID and CID.
  static std::string entry_source(const ulvo::GeneratedContainer& container) {
    if (container.container_cid.empty()) return container.container_uuid;
    return fmt::format("{} / {}", container.container_uuid, container.container_cid);
  }

  AttemptError fail_row(std::string_view row, std::string_view row_text, AttemptError error) {
    tracker_.fail(std::string(row), std::string(row_text));
    return error;
  }
  AttemptError fail_row(std::string_view row, AttemptError error, std::optional<log::Level> level = std::nullopt) {
    if (level) log::log(*level, kLog, "{}", error.text);
    tracker_.fail(std::string(row), error.text);
    return error;
  }

  // Connect, identify, select the fob applet.
  std::optional<AttemptError> open_card() {
    tracker_.begin(std::string(rows::kConnect));
    auto connected = fob_.connect(flow_, reader_, 1);
    if (!connected) {
      const FobConnectError& error = connected.error();
      return fail_row(rows::kConnect, error.text, card_side(error.described("connect: ")));
    }
    card_.emplace(std::move(*connected));
    chip_uid_ = fob_.uid_hex();
    done(rows::kConnect);

    tracker_.begin(std::string(rows::kSelectIsd));
    identity_ = read_fob_identity(*card_);
    card_uid_ = hex::encode(identity_.card_uid);
    done(rows::kSelectIsd);
    log::info(kLog, "Card UID: {}, OEF: {}", card_uid_, identity_.platform_id);

    tracker_.begin(std::string(rows::kSelectApplet));
    if (auto selected = card_->transmit(scp03::select_aid(scp03::kAppletAidPrefix)); !selected) {
      return fail_row(rows::kSelectApplet, card_side("VX SELECT: " + selected.error().text()), log::Level::Warn);
    }
    done(rows::kSelectApplet);
    return std::nullopt;
  }

  std::optional<AttemptError> initialize_update() {
    tracker_.header(std::string(rows::kGetUlvoData));
    tracker_.begin(std::string(rows::kInitializeScp03));
    const auto host = flow_.host_challenge();
    if (!host) return card_side(host.error().text());  // the row stays as it is
    host_ = *host;
    const auto response = card_->transmit(scp03::initialize_update(0x00, host_));
    if (!response) {
      return fail_row(rows::kInitializeScp03, card_side("INIT UPDATE: " + response.error().text()), log::Level::Warn);
    }
    if (!response->status.is_success() || response->data.size() < kInitUpdateLength) {
      return fail_row(rows::kInitializeScp03, card_side("INIT UPDATE failed: SW " + response->status.compact()),
                      log::Level::Warn);
    }
    init_ = *scp03::parse_initialize_update(response->data);  // 32 bytes always parse
    done(rows::kInitializeScp03);
    return std::nullopt;
  }

  ExtraData extra_data() const {
    const ServerValues& values = job_.values;
    return ExtraData{init_.key_version,
                     identity_.platform_id,
                     card_uid_,
                     values.key_bundle_type,
                     init_.card_challenge,
                     init_.card_cryptogram,
                     host_,
                     init_.sequence_counter,
                     values.station_id,
                     transaction_id(values.station_id, card_uid_, flow_.clock())};
  }

  std::optional<AttemptError> verify_signature(const ulvo::ParsedContainer& container) {
    tracker_.begin(std::string(rows::kVerifySignature));
    const std::string& path = job_.values.signing_pubkey_path;
    const auto& key = job_.values.signing_key;
    if (!key) {
      return fail_row(rows::kVerifySignature,
                      server_side(fmt::format("signature check: no signing key was loaded from {}", path)));
    }
    if (auto verified = ulvo::verify_container_signature(container, *key); !verified) {
      return fail_row(rows::kVerifySignature, server_side("container signature INVALID: " + verified.error()));
    }
    log::info(kLog, "container signature VERIFIED ({})", path);
    done(rows::kVerifySignature);
    return std::nullopt;
  }

  // EXTERNAL AUTHENTICATE with the server's session keys; the error is the text after "EA: ".
  std::expected<scp03::SecureChannel, std::string> external_authenticate(const ulvo::SessionKeys& keys) {
    scp03::Cryptogram cryptogram = scp03::host_cryptogram(keys.s_mac.view(), host_, init_.card_challenge);
    transport::CommandApdu command{
        0x84, 0x82, scp03::kLevelCMac, 0x00, Bytes(cryptogram.begin(), cryptogram.end()), std::nullopt};
    wipe(cryptogram);
    scp03::SecureChannel channel;
    if (auto adopted =
            channel.adopt_session(keys.s_enc.clone(), keys.s_mac.clone(), keys.s_rmac.clone(), scp03::kLevelCMac);
        !adopted) {
      return std::unexpected(scp03::ScpError::from_crypto(adopted.error()).text());
    }
    const auto wrapped = channel.wrap_first(command);
    if (!wrapped) return std::unexpected(scp03::ScpError::from_crypto(wrapped.error()).text());
    const auto response = card_->transmit(*wrapped);
    if (!response) return std::unexpected(scp03::ScpError::from_transport(response.error()).text());
    if (!response->status.is_success()) {
      return std::unexpected(
          scp03::ScpError::rejected("EXTERNAL AUTHENTICATE", response->status.sw1(), response->status.sw2()).text());
    }
    channel.set_card_data(init_.key_version, init_.sequence_counter);
    return channel;
  }

  // The log lines of the result and the usage report after a success.
  void report(const provision::ProvisionSummary& summary, const std::string& serial, const std::string& uuid) {
    if (!summary.success) {
      log::warn(kLog, "Provisioning failed at {}: {}", summary.stage_name, summary.error.value_or("?"));
      return;
    }
    log::info(kLog, "Provisioning succeeded ({} APDUs)", summary.apdu_count);
    if (!job_.report_usage || !job_.report_usage->load()) {
      log::info(kLog, "Report Usage skipped: checkbox disabled");
      return;
    }
    const auto reported = timed([&] { return ulvo::report_usage(*job_.client, uuid, serial); });
    if (!reported) {
      log::warn(kLog, "Report Usage failed: {}", reported.error());
      return;
    }
    log::info(kLog, "Report Usage sent for container {} (status='success', productSerial='{}')", uuid, serial);
  }

  const std::string& reader_;
  const UlvoJob& job_;
  const UlvoFlowDeps& deps_;
  const FlowDeps& flow_;
  StepTracker& tracker_;
  ExpectedFob& fob_;

  std::optional<transport::CardSession> card_;
  std::string chip_uid_;
  FobIdentity identity_;
  std::string card_uid_;
  scp03::Challenge host_{};
  scp03::InitUpdateResponse init_;
};

}  // namespace

AttemptResult ulvo_attempt(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps) {
  ExpectedFob fob;
  return ulvo_attempt(reader, job, deps, fob);
}

AttemptResult ulvo_attempt(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps,
                           ExpectedFob& fob) {
  return Attempt(reader, job, deps, fob).run();
}

}  // namespace vx::station
