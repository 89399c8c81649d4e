#include "vx/ulvo_flow/attempt.hpp"

#include <optional>

#include "attempt_record.hpp"
#include "attempt_rows.hpp"
#include "card_steps.hpp"
#include "delivery.hpp"
#include "log_target.hpp"
#include "report.hpp"
#include "server_steps.hpp"
#include "vx/base/log.hpp"
#include "vx/station/nfc_reader.hpp"

namespace vx::ulvo_flow {
namespace {

using namespace detail;

constexpr RowFailure kJournalFailure{.log_at = log::Level::Error};

// The journal could not take the attempt's row or marks: nothing more reaches the fob.
AttemptError journal_failure(std::string text) {
  return AttemptError::card(std::move(text), provision::ErrorKind::JournalUnavailable);
}

// One attempt's steps in their order, each a row of the tracker. The card session lives
// here so that every way out closes it. From the moment the fob is identified the attempt
// has its journal row, and every way out after that records its verdict there.
class Attempt {
 public:
  Attempt(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps, station::ExpectedFob& fob)
      : reader_(reader), job_(job), deps_(deps), flow_(deps.card), rows_(*job.tracker), fob_(fob) {}

  AttemptResult run() {
    const ChipUid known_chip_uid = fob_.chip_uid();  // set when an earlier attempt identified the fob
    auto session = connect_card(rows_, fob_, flow_, reader_);
    if (!session) {
      AttemptResult failed = session.error();
      if (!known_chip_uid.empty()) record_unreached(known_chip_uid, failed);
      return failed;
    }
    card_.emplace(std::move(*session));
    const IdentifiedFob identified = identify_fob(rows_, *card_, fob_);
    auto record = AttemptRecord::begin(flow_, reader_, identified);
    if (!record) return rows_.fail(rows::kSelectIsd, journal_failure(record.error()), kJournalFailure);
    record_.emplace(std::move(*record));
    AttemptResult result = provision(identified);
    record_->finish(result, rows_.current());
    return result;
  }

 private:
  // The steps after identification, up to the summary or the first error.
  AttemptResult provision(const IdentifiedFob& identified) {
    if (auto selected = select_applet(rows_, *card_); !selected) return selected.error();
    const auto pending = initialize_update(rows_, *card_, flow_);
    if (!pending) return pending.error();
    const std::string serial = station::fob_serial(identified.chip_uid, identified.identity.card_uid);
    log::info(kLog, "product serial: {}", serial);

    const auto container = generate_container(rows_, job_, deps_, serial, identified, *pending);
    if (!container) return container.error();
    if (auto noted = record_->note_container(*container); !noted) {
      return rows_.fail(rows::kGenerate, journal_failure(noted.error()), kJournalFailure);
    }
    auto opened = open_container(rows_, job_, container->data);
    if (!opened) return opened.error();
    if (auto verified = verify_signature(rows_, job_.values, opened->container); !verified) return verified.error();
    ulvo::log_payload(opened->payload.fields);
    auto keys = check_session_keys(rows_, opened->payload.fields, *pending);
    if (!keys) return keys.error();

    rows_.begin(rows::kExternalAuthenticate);
    auto channel = scp03::authenticate(card_->exchange(), *pending, keys->clone(), scp03::kLevelCMac);
    if (!channel) {
      return rows_.fail(rows::kExternalAuthenticate,
                        AttemptError::card("EA: " + channel.error().text(), provision::error_kind(channel.error())));
    }
    rows_.done(rows::kExternalAuthenticate);

    rows_.header(rows::kProvisionData);
    rows_.begin(rows::kStore);
    if (auto marked = record_->mark_container_written(); !marked) {
      return rows_.fail(rows::kStore, journal_failure(marked.error()), kJournalFailure);
    }
    log::info(kLog, "SCP03 established, delivering payload");
    auto summary =
        deliver_and_validate(DeliveryRequest{reader_, card_, std::move(*channel), identified.identity.card_uid.bytes(),
                                             opened->payload.fields, std::move(*keys), rows_.tracker(), flow_, fob_});
    card_.reset();
    if (!summary) {
      log::error(kLog, "Provisioning error: {}", summary.error().text);
      return AttemptError::server(summary.error().text, summary.error().kind);
    }
    report(*summary, job_, deps_, serial, container->container_uuid, record_->id());
    return std::move(*summary);
  }

  // An attempt that could not reach the fob an earlier one identified is on its record too.
  void record_unreached(const ChipUid& chip_uid, AttemptResult& failed) {
    auto record = AttemptRecord::begin(flow_, reader_, chip_uid);
    if (record) record->finish(failed, rows::kConnect);  // without a journal row the error is its own verdict
  }

  const std::string& reader_;
  const UlvoJob& job_;
  const UlvoFlowDeps& deps_;
  const station::FlowDeps& flow_;
  AttemptRows rows_;
  station::ExpectedFob& fob_;
  std::optional<transport::CardSession> card_;
  std::optional<AttemptRecord> record_;
};

}  // namespace

AttemptResult ulvo_attempt(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps) {
  station::ExpectedFob fob;
  return ulvo_attempt(reader, job, deps, fob);
}

AttemptResult ulvo_attempt(const std::string& reader, const UlvoJob& job, const UlvoFlowDeps& deps, station::ExpectedFob& fob) {
  AttemptResult result = Attempt(reader, job, deps, fob).run();
  // A row the attempt began and never ended (a failing random source, a delivery that could
  // not be set up) does not stay in progress once the attempt is over.
  job.tracker->stop_in_progress(std::string(rows::kNotCompleted));
  return result;
}

}  // namespace vx::ulvo_flow
