/*
 * Takes one fob through provisioning and reports the outcome as a message. run_provision_worker
 * calls provision, which loads keys and certificates, connects, chooses a container, opens the
 * secure channel, runs and reads the fob back. The journal entry is handed out through an optional
 * that the worker owns, so the worker can close it whether provision returns a summary or an
 * error. prepare_session does the channel part and can also start from an applet that is already
 * selected.
 */
#include "vx/station/provision_worker.hpp"

#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/provision/run.hpp"
#include "vx/scp03/commands.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/source/container_source.hpp"
#include "vx/station/claiming_source.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/station/fob_container.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::worker";
constexpr int kConnectAttempts = 3;

// Everything up to the summary; a failure before the run is the returned error. `entry`
// gets the journal row once a container folder was chosen for the fob.
std::expected<provision::ProvisionSummary, ClassifiedError> provision(const ProvisionRequest& request,
                                                                      const FlowDeps& deps,
                                                                      std::optional<JournalEntry>& entry) {
  const auto setup = [](std::string text) {
    return std::unexpected(ClassifiedError{ErrorKind::Setup, std::move(text)});
  };
  // Keys and certificates come before the connect, so a set-up error returns before the fob is
  // contacted and while `entry` is still empty, which leaves no journal row to close.
  auto keys = a73c_keys(deps);
  if (!keys) return setup(keys.error());
  auto certs = source::load_factory_certs(request.certs_folder);
  if (!certs) return setup(certs.error());

  ExpectedFob fob(request.chip_uid);
  auto session = fob.connect(deps, request.reader, kConnectAttempts);
  if (!session) {
    return std::unexpected(ClassifiedError{session.error().error_kind(), session.error().described("connect: ")});
  }
  const Bytes& uid = fob.chip_uid().bytes();

  auto step = choose_container_and_begin(read_fob_fesn(*session), deps, request.container_folder, fob.chip_uid(),
                                        {.flow = journal::Flow::Provision, .reader = request.reader}, kLog);
  if (!step) return std::unexpected(std::move(step.error()));
  // Handed to the caller before the next step that can fail, so that an error from prepare_session
  // is still written to the journal row by finish(false, ...).
  entry.emplace(std::move(step->entry));
  // A reference into `step`, which has given up only its entry. `step` must stay alive until the
  // run is over, because the claiming source works with this pool and this choice.
  const FobContainer& container = step->container;
  const std::string& source_name = container.chosen.name;

  auto prepared = prepare_session(*session, **keys, deps);
  if (!prepared) return std::unexpected(prepared.error());
  // The DEK stays with the key set (the run encrypts through it), not in the input.
  source::ContainerSource folder(container.chosen.folder, std::move(*certs), uid, std::move(prepared->session_keys),
                                 SecretBytes());
  // The run reads through this wrapper and not from `folder` directly. It ties the chosen
  // container to the fob's UID and the journal entry's id.
  ClaimingSource source(folder, *container.pool, container.chosen, fob.chip_uid(), entry->id());
  provision::RunDeps run_deps;
  run_deps.challenge = deps.host_challenge;
  run_deps.clock = deps.clock;
  // A bare pointer: `keys` keeps ownership and has to outlive the run.
  run_deps.payload_keys = keys->get();
  auto result = provision::run_with_channel(provision::EstablishedSession{std::move(prepared->channel), uid}, source,
                                            *session, provision::RunOptions{245, 1, false, true}, run_deps);
  // Stands before the branch so that the transaction ends after a failed run too, and before
  // read_back_run goes to the reader again.
  session->end_transaction();
  // A failed run is returned as a summary and not as an error, so the worker sends it as Finished.
  // The fob is not read back in this case, and FESN and SPID are not filled in here.
  if (result.report.failed) {
    provision::ProvisionSummary summary = provision::build_summary(std::move(result.report), result.error);
    summary.source = source_name;
    return summary;
  }

  // Has to come before build_summary, which takes the report by move.
  const RunReadBack read_back = read_back_run(fob, request.reader, kConnectAttempts, result.report, deps);
  provision::ProvisionSummary summary = provision::build_summary(std::move(result.report), result.error);
  summary.source = source_name;
  summary.fesn = read_back.fesn;
  summary.spid = read_back.spid;
  return summary;
}
}  // namespace

std::expected<PreparedSession, ClassifiedError> prepare_session(transport::CardSession& session,
                                                                const scp03::StaticKeySet& static_keys,
                                                                const FlowDeps& deps, AppletSelection selection) {
  // Without Select both SELECT commands are skipped and the channel is opened to whatever applet
  // the caller has selected. The two prefixes tell which of the SELECTs failed.
  if (selection == AppletSelection::Select) {
    if (auto selected = session.transmit(scp03::select_default()); !selected) {
      return std::unexpected(
          ClassifiedError{provision::error_kind(selected.error()), "ISD SELECT: " + selected.error().text()});
    }
    if (auto selected = session.transmit(scp03::select_aid(scp03::kAppletAidPrefix)); !selected) {
      return std::unexpected(
          ClassifiedError{provision::error_kind(selected.error()), "VX SELECT: " + selected.error().text()});
    }
  }
  auto channel = scp03::open(session.exchange(), 0x00, static_keys, scp03::kLevelCMac, deps.host_challenge);
  if (!channel) return std::unexpected(ClassifiedError{provision::error_kind(channel.error()), channel.error().text()});
  const scp03::SessionKeys* keys = channel->session_keys();  // an opened channel always has them
  // `keys` points to keys held by the channel. They are cloned before the channel is moved out on
  // the next line, since the pointer cannot be relied on after that move.
  source::ChannelKeys session_keys{keys->s_enc.clone(), keys->s_mac.clone(), keys->s_rmac.clone()};
  return PreparedSession{std::move(*channel), std::move(session_keys)};
}

void run_provision_worker(const ProvisionRequest& request, const Sender<RunMessage>& messages, const FlowDeps& deps) {
  // Nothing may escape from here: an exception leaving a thread's function ends the whole program,
  // and the receiver would get no final message.
  try {
    std::optional<JournalEntry> entry;
    auto summary = provision(request, deps, entry);
    if (!summary) {
      log::error(kLog, "provisioning failed: {}", summary.error().text);
      // Empty if the failure came before a container was chosen. The result of finish is dropped
      // because the provisioning error is the one to report.
      if (entry) (void)entry->finish(false, summary.error().text);
      messages.send(run_msg::Failed{summary.error().text, summary.error().kind});
      return;
    }
    if (entry) {
      summary->journal_id = entry->id();
      // The id is set first so that the summary given to the journal carries it. If the row cannot
      // be written the summary is still sent as Finished, with the journal's error and a kind
      // adjusted by unrecorded_kind.
      if (auto recorded = entry->finish(*summary); !recorded) {
        summary->record_error = recorded.error();
        summary->error_kind = unrecorded_kind(summary->error_kind);
      }
    }
    messages.send(run_msg::Finished{std::move(*summary)});
  } catch (...) {
    log::error(kLog, "provisioning thread panicked");
    messages.send(run_msg::Failed{"provisioning thread panicked", ErrorKind::Internal});
  }
}

}  // namespace vx::station
