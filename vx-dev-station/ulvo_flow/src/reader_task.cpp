/*
 * Decides for each card whether it gets a server-driven run or is only identified. If the slot
 * holds a job and the station is not stopping, a clone of the job goes to tracked work that claims
 * the reader, runs the attempt, sends the verdict and then resends pending usage reports.
 * Otherwise the card goes to the plain info task with the same reader, ticket and message sender.
 */
#include "vx/ulvo_flow/reader_task.hpp"

#include "log_target.hpp"
#include "vx/base/log.hpp"
#include "vx/station/card_work.hpp"
#include "vx/station/nfc_dispatch.hpp"
#include "vx/station/reader_claims.hpp"
#include "vx/ulvo_flow/run_job.hpp"
#include "vx/ulvo_flow/usage_resend.hpp"

namespace vx::ulvo_flow {
namespace {

using detail::kLog;

// Usage reports earlier fobs left pending go out once this fob's verdict is out and its
// reader is free for the next one.
void resend_reports(const UlvoJob& job, const UlvoFlowDeps& deps, std::optional<std::int64_t> own_row) {
  // The verdict has been dealt with by now, so a failure here is only logged and must not escape
  // into the worker.
  try {
    (void)resend_after_fob(job, deps.card, own_row);  // each report's outcome is logged and journaled
  } catch (...) {
    log::error(kLog, "usage report resend ended abnormally");
  }
}

void run_job_thread(const std::string& reader, const station::CardTicket& ticket, const Sender<station::NfcMessage>& messages,
                    const UlvoJob& job, const UlvoFlowDeps& deps) {
  station::nfc_msg::UlvoFinished finished;
  bool ran = false;
  try {
    // The claim lives only inside this try block, which frees the reader before the verdict is
    // sent and the reports go out. The wait is given up once the ticket is no longer current, and
    // then nothing is sent for this card.
    const auto claim = station::reader_claims().claim_when_free(reader, [&] { return !ticket.current(); });
    if (!claim) return;  // a newer card arrived while another worker held this one
    finished = run_ulvo_job(reader, job, deps);
    ran = true;
  } catch (...) {
    log::error(kLog, "{}", kProvisionThreadPanicked);
    finished = {std::string(kProvisionThreadPanicked), provision::ErrorKind::Internal, {}};
  }
  // Read before the result is moved into the message below.
  const std::optional<std::int64_t> own_row = verdict_row(finished.result);
  // A verdict for a card that has since been replaced is dropped, but the resend still follows if
  // the job ran. After an exception ran is false, so the error message goes out and the resend is
  // skipped.
  if (ticket.current()) messages.send(std::move(finished));
  if (ran) resend_reports(job, deps, own_row);
}

}  // namespace

station::ReaderTask station_reader_task(std::shared_ptr<UlvoJobSlot> slot, UlvoFlowDeps deps) {
  return [slot = std::move(slot), deps = std::move(deps)](std::string reader, station::CardTicket ticket,
                                                          Sender<station::NfcMessage> messages) {
    // Taken when the card arrives, so a later set or clear does not change the job for this card.
    // A null slot counts as an empty one.
    std::optional<UlvoJob> job = slot ? slot->copy() : std::nullopt;
    if (job && !deps.card.stopping()) {
      // The work outlives this call and so owns all it captures. The deps are copied, not moved,
      // because the task is called again for later cards.
      start_tracked(station::CardWork::Kind::Writes, [reader = std::move(reader), ticket = std::move(ticket),
                                             messages = std::move(messages), job = std::move(*job), deps] {
        run_job_thread(reader, ticket, messages, job, deps);
      });
      return;
    }
    station::IdentifyOptions options;
    options.backend = deps.card.backend;
    options.challenge = deps.card.host_challenge;
    nfc_info_task(std::move(options))(std::move(reader), std::move(ticket), std::move(messages));
  };
}

}  // namespace vx::ulvo_flow
