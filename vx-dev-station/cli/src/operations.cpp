/*
 * Runs one card command on one reader and turns whatever happens into an Outcome. run_operation
 * fills the record with the reader and picks the runner. Apart from identify and ulvo, the runners
 * here start a station worker through drive_worker and handle its messages: progress goes straight
 * to the Progress object, and a closing message becomes the outcome. Provision, and production
 * outside fast mode, identify the card first and stop early if it is no usable key fob. A worker
 * that ends without a closing message is reported as an internal error.
 */
#include "operations.hpp"

#include <optional>

#include <fmt/format.h>
#include <variant>

#include "vx/cli/progress_line.hpp"
#include "ulvo_command.hpp"
#include "vx/base/log.hpp"
#include "vx/cli/result_records.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/container_pool.hpp"
#include "vx/station/production.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/validation.hpp"
#include "worker_driver.hpp"

namespace vx::cli {
namespace {

using station::ErrorKind;

constexpr std::string_view kNoResult = "the worker ended without a result";

// The fallback for a worker that sent no closing message, so that the caller still gets an
// outcome.
station::ClassifiedError no_result() { return {ErrorKind::Internal, std::string(kNoResult)}; }

// A key fob with its chip and card UIDs, and the container setting the worker picks its
// folder from, or the failure's outcome.
struct FobAndContainer {
  ChipUid chip_uid;
  CardUid card_uid;
  std::string container;
};

// The folder a fob got: the setting itself, or the named folder within it.
std::optional<std::string> container_path(const std::string& setting, const std::string& source) {
  // With the setting "/data/pool" and the source "c01" the result is "/data/pool/c01". If the
  // setting is itself a container folder it is returned as it is, since joining the source would
  // name a folder inside it. No source means no container was taken, and the field stays empty.
  if (source.empty()) return std::nullopt;
  if (station::is_container_folder(setting)) return setting;
  return (std::filesystem::path(setting) / source).string();
}

// Fills in the caller's record as it learns the UIDs, so that failures found later, here or in the
// worker, carry them too. The error side is a finished Outcome that the caller returns unchanged.
std::expected<FobAndContainer, Outcome> take_fob_and_container(const OperationContext& context, RecordContext& record,
                                                               const std::string& reader) {
  const std::string_view command = command_name(record.command);
  context.progress.step(command, "Identify", "started");
  const station::NfcState state = station::identify_card(reader, identify_options(context.deps));
  if (const auto* error = std::get_if<station::nfc::NfcError>(&state)) {
    return std::unexpected(early_failure(record, {}, {ErrorKind::Card, "identify: " + error->text}));
  }
  // Another kind of card still has a UID, which is recorded so that the failure tells which card
  // lay on the reader.
  if (const auto* card = std::get_if<station::nfc::OtherCard>(&state)) {
    record.chip_uid = card->info.uid;
    return std::unexpected(
        early_failure(record, card->info.uid, {ErrorKind::NotAFob, std::string(station::kNotAKeyFob)}));
  }
  const auto* fob = std::get_if<station::nfc::KeyFob>(&state);
  // The states left over hold neither an error nor a card, which is treated as the fob having been
  // lifted.
  if (fob == nullptr) {
    return std::unexpected(early_failure(record, {}, {ErrorKind::FobLifted, "identify: no card was read"}));
  }
  const ChipUid& uid = fob->info.chip_uid;
  record.chip_uid = uid.hex();
  record.card_uid = fob->info.card_uid.hex();
  // Checked after the record is filled, so the failure still shows the card UID that was read.
  if (uid.empty()) {
    return std::unexpected(early_failure(record, {}, {ErrorKind::Card, "the key fob's chip UID could not be read"}));
  }
  context.progress.fob(uid.hex());
  context.progress.step(command, "Identify", "done", "UID: " + uid.hex() + ", " + fob->info.scp03_status);

  // A single container wins over the folder of containers. With neither set, the worker gets an
  // empty string.
  const auto& setting = context.options.container ? context.options.container : context.options.containers;
  return FobAndContainer{uid, fob->info.card_uid, setting.value_or("")};
}

Outcome run_identify(const OperationContext& context, const RecordContext& record, const std::string& reader) {
  context.progress.step("identify", "Identify", "started");
  return identify_outcome(record, station::identify_card(reader, identify_options(context.deps)));
}

// Takes the record by value because the identification and the finished message both add to it.
Outcome run_provision(const OperationContext& context, RecordContext record, const std::string& reader) {
  auto fob = take_fob_and_container(context, record, reader);
  if (!fob) return std::move(fob.error());
  // The certs option is dereferenced unchecked here, so it must be set before this command runs.
  const station::ProvisionRequest request{fob->container, *context.options.certs, reader, fob->chip_uid};
  context.progress.step("provision", "Provisioning", "started", "container " + fob->container);
  // Stays empty until a failed or finished message arrives, which is how a worker that gave no
  // result is told apart below.
  std::optional<Outcome> outcome;
  drive_worker<station::RunMessage>(
      [&](const Sender<station::RunMessage>& sender) { station::run_provision_worker(request, sender, context.deps); },
      [&](const station::RunMessage& message) {
        if (const auto* progress = std::get_if<station::run_msg::Progress>(&message)) {
          context.progress.step("provision", progress->stage, status_word(progress->status), progress->detail);
        } else if (const auto* failed = std::get_if<station::run_msg::Failed>(&message)) {
          outcome = early_failure(record, fob->chip_uid.hex(), {failed->error_kind, failed->text});
        } else if (const auto* finished = std::get_if<station::run_msg::Finished>(&message)) {
          // Set before summary_outcome, which is given the record and would otherwise see it
          // without the container.
          record.container = container_path(fob->container, finished->summary.source);
          outcome = summary_outcome(record, finished->summary);
        }
      });
  if (!outcome) outcome = early_failure(record, fob->chip_uid.hex(), no_result());
  // Sent after the fallback above, so the step that was started is also closed when the worker
  // gave no result.
  context.progress.step("provision", "Provisioning", outcome->success ? "done" : "failed");
  return std::move(*outcome);
}

// Has no identification of its own, so a failure without a result is reported with no chip UID.
Outcome run_validate(const OperationContext& context, const RecordContext& record, const std::string& reader) {
  std::optional<Outcome> outcome;
  drive_worker<station::ValidationMessage>(
      [&](const Sender<station::ValidationMessage>& sender) {
        station::run_validate_worker(reader, sender, context.deps);
      },
      [&](const station::ValidationMessage& message) {
        if (const auto* progress = std::get_if<station::validation_msg::Progress>(&message)) {
          context.progress.step("validate", progress->step, status_word(progress->status), progress->detail);
        } else if (const auto* finished = std::get_if<station::validation_msg::Finished>(&message)) {
          outcome = validation_outcome(record, finished->result);
        }
      });
  return outcome ? std::move(*outcome) : early_failure(record, {}, no_result());
}

// Uses the same messages as provisioning, but takes no container and sends no closing step of its
// own.
Outcome run_reinstall(const OperationContext& context, const RecordContext& record, const std::string& reader) {
  std::optional<Outcome> outcome;
  drive_worker<station::RunMessage>(
      [&](const Sender<station::RunMessage>& sender) { station::reset_applet(reader, sender, context.deps); },
      [&](const station::RunMessage& message) {
        if (const auto* progress = std::get_if<station::run_msg::Progress>(&message)) {
          context.progress.step("reinstall", progress->stage, status_word(progress->status), progress->detail);
        } else if (const auto* failed = std::get_if<station::run_msg::Failed>(&message)) {
          outcome = early_failure(record, {}, {failed->error_kind, failed->text});
        } else if (const auto* finished = std::get_if<station::run_msg::Finished>(&message)) {
          outcome = summary_outcome(record, finished->summary);
        }
      });
  return outcome ? std::move(*outcome) : early_failure(record, {}, no_result());
}

Outcome run_production(const OperationContext& context, RecordContext record, const std::string& reader) {
  // A fast line has no identification of its own: the worker's connection reads the UIDs.
  std::optional<FobAndContainer> fob;
  if (context.options.line_mode == station::LineMode::Fast) {
    const auto& setting = context.options.container ? context.options.container : context.options.containers;
    // Both UIDs start empty here. The container is chosen by the same rule as in
    // take_fob_and_container, so the two places must agree.
    fob = FobAndContainer{{}, {}, setting.value_or("")};
  } else {
    auto identified = take_fob_and_container(context, record, reader);
    if (!identified) return std::move(identified.error());
    fob = std::move(*identified);
  }
  // Needs the certs option to be set, as provisioning does. The chip UID is empty on a fast line.
  station::ProductionRequest request{reader, fob->card_uid, fob->container, *context.options.certs,
                                     context.options.attempts, fob->chip_uid};
  request.line_mode = context.options.line_mode;
  std::optional<Outcome> outcome;
  drive_worker<station::ProductionMessage>(
      [&](const Sender<station::ProductionMessage>& sender) {
        station::run_production_worker(request, sender, context.deps);
      },
      [&](const station::ProductionMessage& message) {
        if (const auto* progress = std::get_if<station::production_msg::Progress>(&message)) {
          context.progress.step("production", station::production_step_label(progress->step),
                                     status_word(progress->status), progress->detail);
        } else if (const auto* finished = std::get_if<station::production_msg::Finished>(&message)) {
          record.container = container_path(fob->container, finished->result.source);
          // On a fast line this is the first time the UID is known. An empty one is not passed on,
          // so it cannot replace a UID found by the identification.
          if (!finished->result.chip_uid.empty()) context.progress.fob(finished->result.chip_uid);
          outcome = production_outcome(record, finished->result, finished->result.chip_uid);
        }
      });
  // On a fast line the UID given here is empty, because only a finished message would have brought
  // it.
  return outcome ? std::move(*outcome) : early_failure(record, fob->chip_uid.hex(), no_result());
}

}  // namespace

station::IdentifyOptions identify_options(const station::FlowDeps& deps) {
  station::IdentifyOptions options;
  options.backend = deps.backend;
  options.challenge = deps.host_challenge;
  return options;
}

// Sets the reader in the record and in the progress before choosing a runner, so that early
// failures and the first progress line name it as well.
Outcome run_operation(const OperationContext& context, const std::string& reader) {
  RecordContext record = record_context(context.options);
  record.reader = reader;
  context.progress.reader(reader);
  switch (context.options.command) {
    case Command::Identify: return run_identify(context, record, reader);
    case Command::Provision: return run_provision(context, record, reader);
    case Command::Validate: return run_validate(context, record, reader);
    case Command::Reinstall: return run_reinstall(context, record, reader);
    case Command::Production: return run_production(context, record, reader);
    case Command::Ulvo:
      // The job is a pointer that may be null, and this is the check that run_ulvo relies on being
      // made first.
      if (context.ulvo == nullptr) {
        return early_failure(record, {}, {ErrorKind::KeyServer, "not connected to the key server"});
      }
      return run_ulvo(context, record, reader);
    // Listed by name rather than under a default, so a compiler that checks switches over enums
    // can point out a new command. These three fall through to an internal error, as they do no
    // work on a card.
    case Command::Readers:
    case Command::Journal:
    case Command::Keys: break;
  }
  const std::string not_card_work = fmt::format("{} is not a card operation", command_name(context.options.command));
  return early_failure(record, {}, {ErrorKind::Internal, not_card_work});
}

}  // namespace vx::cli
