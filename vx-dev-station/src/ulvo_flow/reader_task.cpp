#include "vx/station/ulvo_flow/reader_task.hpp"

#include "log_target.hpp"
#include "vx/base/log.hpp"
#include "vx/station/card_work.hpp"
#include "vx/station/nfc_dispatch.hpp"
#include "vx/station/reader_claims.hpp"
#include "vx/station/ulvo_flow/run_job.hpp"

namespace vx::station {
namespace {

using ulvo_flow_detail::kLog;

void run_job_thread(const std::string& reader, const CardTicket& ticket, const Sender<NfcMessage>& messages,
                    const UlvoJob& job, const UlvoFlowDeps& deps) {
  nfc_msg::UlvoFinished finished;
  try {
    const auto claim = reader_claims().claim_when_free(reader, [&] { return !ticket.current(); });
    if (!claim) return;  // a newer card arrived while another worker held this one
    finished.result = run_ulvo_job(reader, job, deps);
  } catch (...) {
    log::error(kLog, "{}", kProvisionThreadPanicked);
    finished.result = std::string(kProvisionThreadPanicked);
  }
  if (ticket.current()) messages.send(std::move(finished));
}

}  // namespace

ReaderTask station_reader_task(std::shared_ptr<UlvoJobSlot> slot, UlvoFlowDeps deps) {
  return [slot = std::move(slot), deps = std::move(deps)](std::string reader, CardTicket ticket,
                                                          Sender<NfcMessage> messages) {
    std::optional<UlvoJob> job = slot ? slot->copy() : std::nullopt;
    if (job && !deps.card.stopping()) {
      start_tracked(CardWork::Kind::Writes, [reader = std::move(reader), ticket = std::move(ticket),
                                             messages = std::move(messages), job = std::move(*job), deps] {
        run_job_thread(reader, ticket, messages, job, deps);
      });
      return;
    }
    IdentifyOptions options;
    options.backend = deps.card.backend;
    options.challenge = deps.card.host_challenge;
    nfc_info_task(std::move(options))(std::move(reader), std::move(ticket), std::move(messages));
  };
}

}  // namespace vx::station
