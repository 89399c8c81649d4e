/*
 * Deletes a fob's applet instance, if it has one, and installs it again. reset_applet runs the
 * whole job: it gets the keys, connects, begins a journal entry, calls reinstall_applet and ends
 * with a Finished or a Failed message. reinstall_applet talks to the card, first with plain
 * commands that look at its state, then with DELETE and INSTALL through the SCP03 channel. Errors
 * travel up as ClassifiedError, whose text and kind go into the Failed message.
 */
#include "vx/station/applet_reset.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/scp03/commands.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/station/journal_entry.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::applet_reset";

// One logged exchange of the re-install; a transport failure is "transport: {error}".
std::expected<transport::ResponseApdu, ClassifiedError> exchange(transport::CardSession& session,
                                                                 std::string_view label,
                                                                 const transport::CommandApdu& command) {
  // Guards the encoding and hex work, which is wasted when debug is off. A command that cannot be
  // encoded is logged as empty; transmit gives the real error.
  if (log::enabled(log::Level::Debug, kLog)) {
    log::debug(kLog, "[{}] TX: {}", label, hex::encode(transport::encode(command).value_or(Bytes{})));
  }
  // Only a transport failure is an error here. A refusal by the card comes back as a response, so
  // each caller must look at the status word.
  auto response = session.transmit(command);
  if (!response) {
    return std::unexpected(
        ClassifiedError{provision::error_kind(response.error()), "transport: " + response.error().text()});
  }
  log::debug(kLog, "[{}] RX: {} SW={}", label, hex::encode(response->data), response->status.compact());
  return std::move(*response);
}

std::unexpected<ClassifiedError> rejected(std::string_view label, const transport::StatusWord& status) {
  return std::unexpected(
      ClassifiedError{ErrorKind::Card, fmt::format("card rejected ({}): SW {}", label, status.compact())});
}

// Sends a content-management command through the channel (level 00 leaves it as built).
std::expected<void, ClassifiedError> managed(transport::CardSession& session, scp03::SecureChannel& channel,
                                             std::string_view label, const transport::CommandApdu& command) {
  auto wrapped = channel.wrap(command);
  if (!wrapped) {
    // Turned into an ScpError first, so that it gets its kind and text the way other channel
    // errors do.
    const auto error = scp03::ScpError::from_crypto(wrapped.error());
    return std::unexpected(ClassifiedError{provision::error_kind(error), error.text()});
  }
  auto response = exchange(session, label, *wrapped);
  if (!response) return std::unexpected(response.error());
  if (!response->status.is_success()) return rejected(label, response->status);
  return {};
}

}  // namespace

// reset_applet sends these names in its Progress messages, so a changed text reaches whoever
// receives them.
std::string_view reset_step_name(ResetStep step) {
  switch (step) {
    case ResetStep::SelectIsd: return "Select ISD";
    case ResetStep::Authenticate: return "SCP03 authenticate";
    case ResetStep::CheckPackage: return "Check package loaded";
    case ResetStep::CheckInstance: return "Check applet instance";
    case ResetStep::Delete: return "Delete applet instance";
    case ResetStep::Install: return "Install applet instance";
  }
  return "";
}

// Walks the entries of a 70 template, each a one-byte tag, a one-byte length and a value, looking
// for tag 82 with exactly the package AID. For 70 05 82 03 aa bb cc the end is 7 and the value
// starts at 4; if the AID differs, the next entry would start at 7 and the walk is over.
bool package_listed(ByteView data) {
  if (data.size() < 4 || data[0] != 0x70) return false;
  // A template that claims more bytes than arrived is cut to what is there, so the walk cannot
  // read past the data.
  const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(data[1]) + 2, data.size());
  std::size_t at = 2;
  while (at + 2 <= end) {
    const std::uint8_t tag = data[at];
    const std::size_t length = data[at + 1];
    const std::size_t value = at + 2;
    // An entry that runs over the end stops the search; nothing after it could be placed.
    if (value + length > end) return false;
    if (tag == 0x82 && length == scp03::kAppletPackageAid.size() &&
        std::equal(scp03::kAppletPackageAid.begin(), scp03::kAppletPackageAid.end(), data.begin() + value)) {
      return true;
    }
    at = value + length;
  }
  return false;
}

std::expected<ResetOutcome, ClassifiedError> reinstall_applet(transport::CardSession& session,
                                                              const scp03::StaticKeySet& keys, const FlowDeps& deps,
                                                              const ResetProgress& progress) {
  // An empty progress function is allowed. A step that fails gets no closing report: it stays
  // InProgress and the returned error speaks for it.
  const auto report = [&](ResetStep step, StageStatus status, const std::string& detail = {}) {
    if (progress) progress(step, status, detail);
  };
  ResetOutcome outcome;

  report(ResetStep::SelectIsd, StageStatus::InProgress);
  const auto isd = exchange(session, "SELECT ISD", scp03::select_aid(scp03::kIsdAid));
  if (!isd) return std::unexpected(isd.error());
  if (!isd->status.is_success()) return rejected("SELECT ISD", isd->status);
  report(ResetStep::SelectIsd, StageStatus::Done);

  report(ResetStep::CheckPackage, StageStatus::InProgress);
  const auto status = exchange(session, "GET STATUS", scp03::get_status_isd());
  // Only a hint for the operator: a failed exchange, a refusal and a missing package are all
  // reported as Done and the run goes on, leaving the verdict to INSTALL.
  if (!status) {
    report(ResetStep::CheckPackage, StageStatus::Done, "GET STATUS error, skipping: " + status.error().text);
  } else if (status->status.is_success() && package_listed(status->data)) {
    report(ResetStep::CheckPackage, StageStatus::Done, "package found");
  } else {
    report(ResetStep::CheckPackage, StageStatus::Done, "package not found, skipping (INSTALL will fail if truly missing)");
  }

  report(ResetStep::CheckInstance, StageStatus::InProgress);
  // Comes before the authentication because selecting another application ends a secure channel
  // session.
  const auto instance = exchange(session, "SELECT VX", scp03::select_aid(scp03::kAppletAidPrefix));
  if (!instance) return std::unexpected(instance.error());
  // Any status other than success counts as no instance, and DELETE is then skipped. Unlike at GET
  // STATUS, a transport failure ends the run.
  outcome.existed = instance->status.is_success();
  report(ResetStep::CheckInstance, StageStatus::Done, outcome.existed ? "instance found" : "no instance");

  report(ResetStep::Authenticate, StageStatus::InProgress);
  auto channel = scp03::open_plain(session, keys, deps.host_challenge);
  if (!channel) return std::unexpected(ClassifiedError{provision::error_kind(channel.error()), channel.error().text()});
  report(ResetStep::Authenticate, StageStatus::Done);
  log::debug(kLog, "SCP03 session established (plain), key_version={:02X}", channel->key_version());

  if (outcome.existed) {
    report(ResetStep::Delete, StageStatus::InProgress);
    if (auto deleted = managed(session, *channel, "DELETE", scp03::delete_applet()); !deleted) {
      return std::unexpected(deleted.error());
    }
    outcome.deleted = true;
    report(ResetStep::Delete, StageStatus::Done, "deleted");
  }
  report(ResetStep::Install, StageStatus::InProgress);
  // If this fails after a DELETE, the fob has no instance, and the error does not carry
  // outcome.deleted. Another run then finds none and goes straight to INSTALL.
  if (auto installed = managed(session, *channel, "INSTALL", scp03::install_applet()); !installed) {
    return std::unexpected(installed.error());
  }
  outcome.installed = true;
  report(ResetStep::Install, StageStatus::Done);
  channel->close();
  return outcome;
}

void reset_applet(const std::string& reader, const Sender<RunMessage>& messages, const FlowDeps& deps,
                  const ChipUid& chip_uid) {
  // Whatever is thrown below becomes a Failed message, so the receiver is not left waiting for an
  // end.
  try {
    // Fetched before the reader is used, so missing keys fail without a fob being touched.
    auto keys = a73c_keys(deps);
    if (!keys) {
      messages.send(run_msg::Failed{keys.error(), ErrorKind::Setup});
      return;
    }
    ExpectedFob fob(chip_uid);
    auto session = fob.connect(deps, reader, 1);
    if (!session) {
      messages.send(run_msg::Failed{session.error().described("connect: "), session.error().error_kind()});
      return;
    }
    const Bytes& uid = fob.chip_uid().bytes();
    // Begun before the re-install sends its first command: when the journal cannot take the entry,
    // the applet is left as it was.
    auto entry = JournalEntry::begin(deps, journal::Flow::Reinstall, reader, fob.chip_uid());
    if (!entry) {
      messages.send(run_msg::Failed{entry.error(), ErrorKind::JournalUnavailable});
      return;
    }
    const auto outcome = reinstall_applet(*session, **keys, deps,
                                          [&](ResetStep step, StageStatus status, const std::string& detail) {
                                            messages.send(run_msg::Progress{std::string(reset_step_name(step)),
                                                                            status, detail});
                                          });
    // The entry is closed as failed before the message goes out. The result of that finish is
    // ignored, so a journal error does not hide the card's.
    if (!outcome) {
      log::error(kLog, "applet re-install failed: {}", outcome.error().text);
      (void)entry->finish(false, outcome.error().text, (*keys)->identity());
      messages.send(run_msg::Failed{outcome.error().text, outcome.error().kind});
      return;
    }
    provision::ProvisionSummary summary;
    // A fob that had no instance reads "applet_reset (existed=false, deleted=false,
    // installed=true)".
    summary.stage_name = fmt::format("applet_reset (existed={}, deleted={}, installed={})", outcome->existed,
                                     outcome->deleted, outcome->installed);
    summary.transaction_id = "<applet_reset>";
    summary.fob_uid = hex::encode(uid);
    // The record names the keys by their profile and check values, as a provisioning's does.
    const scp03::KeySetIdentity& identity = (*keys)->identity();
    // nlohmann::json sorts its keys by name, so the order of these assignments does not change the
    // text.
    nlohmann::json record;
    record["deleted"] = outcome->deleted;
    record["existed"] = outcome->existed;
    record["installed"] = outcome->installed;
    record["key_profile"] = {{"label", identity.label},
                             {"kcv_enc", identity.check_values.enc},
                             {"kcv_mac", identity.check_values.mac},
                             {"kcv_dek", identity.check_values.dek}};
    record["stage"] = "applet_reset";
    // Compact, on one line. Bytes that are not UTF-8 are replaced; the default handler would throw
    // and turn a finished re-install into a Failed message.
    summary.audit_json = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    summary.keys = identity;
    summary.success = true;
    summary.journal_id = entry->id();
    (void)entry->finish(true, {}, identity);
    // Logged before the send, which moves the summary away.
    log::info(kLog, "applet re-installed on {}", summary.fob_uid);
    messages.send(run_msg::Finished{std::move(summary)});
  } catch (...) {
    log::error(kLog, "applet-reset thread panicked");
    messages.send(run_msg::Failed{"applet-reset thread panicked", ErrorKind::Internal});
  }
}

}  // namespace vx::station
