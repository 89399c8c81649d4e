#include "vx/station/production.hpp"

#include <fmt/format.h>

#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/provision/audit.hpp"
#include "vx/provision/run.hpp"
#include "vx/provision/sleep_mode.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/source/container_source.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/claiming_source.hpp"
#include "vx/station/fob_container.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {
namespace {

constexpr std::string_view kLog = "vx_dev_station::production";
constexpr int kConnectAttempts = 5;
// Containers another station took between the choice and the claim, replaced within one attempt.
constexpr int kChooseAgainLimit = 8;

using production_msg::Finished;
using production_msg::Progress;

class ProductionWorker {
 public:
  ProductionWorker(const ProductionRequest& request, const Sender<ProductionMessage>& messages, const FlowDeps& deps)
      : request_(request),
        messages_(messages),
        deps_(deps),
        attempts_(std::clamp(request.max_attempts, 1, kMaxAttemptsLimit)),
        fast_(request.line_mode == LineMode::Fast),
        card_uid_(request.card_uid),
        fob_(request.chip_uid) {}

  void run() {
    // A fast line's worker may start on a fob nobody identified: it reads the card UID itself.
    if (!card_uid_.empty()) card_detected();
    auto certs = source::load_factory_certs(request_.certs_folder);
    if (!certs) return finish_setup_failure({ErrorKind::Setup, certs.error()});
    auto keys = a73c_keys(deps_);
    if (!keys) return finish_setup_failure({ErrorKind::Setup, keys.error()});
    if (auto chosen = choose_source(); !chosen) return finish_setup_failure(std::move(chosen.error()));

    int tried = 0;
    int chosen_again = 0;
    bool reinstall_first = true;
    for (int attempt = 1; attempt <= attempts_; ++attempt) {
      suffix_ = attempts_ >= 2 ? fmt::format(" (attempt {}/{})", attempt, attempts_) : std::string();
      if (attempt >= 2 && deps_.stopping()) {
        log::warn(kLog, "{}", kStationClosing);
        last_error_ = fmt::format("{} ({})", last_error_, kStationClosing);
        break;
      }
      tried = attempt;
      if (attempt >= 2 && reinstall_first && !reinstall(**keys)) {
        if (!try_again()) break;
        continue;
      }
      if (provision_once(*certs, **keys)) return;
      if (const auto refusal = std::exchange(claim_refusal_, std::nullopt)) {
        // Nothing was written: a container another station took meanwhile is replaced by the
        // next one, in the same attempt; no claim can be written at all: nothing is handed out.
        if (refusal->kind == ClaimRefusal::Unavailable || ++chosen_again > kChooseAgainLimit) break;
        if (auto again = choose_again(*container_, request_.container_folder, kLog); !again) {
          fail(ProductionStep::Provisioning, std::move(again.error()), "FETCH_KEYS");
          break;
        }
        --attempt;
        reinstall_first = false;
        continue;
      }
      if (!try_again()) break;
      reinstall_first = operator_action(last_kind_).reinstall;
    }
    if (attempts_ >= 2) {
      send(ProductionStep::Complete, StepStatus::Failed,
           fmt::format("after {} attempt{}: {}", tried, tried == 1 ? "" : "s", last_error_));
    }
    ProductionResult result;
    result.found_uid = fob_.found_uid() ? fob_.found_uid()->hex() : std::string();
    result.failed_at = failed_at_;
    result.fesn = fesn_;
    result.spid = spid_;
    result.error = last_error_;
    result.error_kind = last_kind_;
    deliver(std::move(result));
  }

 private:
  // Whether the last failure is worth another attempt (operator_action.hpp), and why not
  // when it is not. Keys that are not the station's are never tried again: authenticating
  // again (a re-install does) could lock the card manager. Another fob in this one's place
  // is not touched.
  bool try_again() const {
    const OperatorAction& next = operator_action(last_kind_);
    if (next.retry) return true;
    if (last_kind_ == ErrorKind::KeysDiffer) {
      log::warn(kLog, "the fob's keys differ from the station's: no further attempt");
    } else {
      log::warn(kLog, "no further attempt ({}): {}", next.name, last_error_);
    }
    return false;
  }

  void card_detected() { send(ProductionStep::CardDetected, StepStatus::Done, "Card UID: " + card_uid_.hex()); }

  // The container folder this fob gets and its journal row, before anything is written. The
  // FESN that chooses it is read over the first attempt's connection, which stays open for
  // that attempt to provision over: the choice costs no connection, reset or UID read. A fast
  // line reads the card UID there too when no identification gave it.
  std::expected<void, ClassifiedError> choose_source() {
    auto session = connect("provision connect");
    if (!session) return std::unexpected(std::move(session.error()));
    if (card_uid_.empty()) {
      const FobIdentity identity = read_fob_identity(*session);
      card_uid_ = identity.card_uid;
      card_detected();
      // A card without the fob's platform data is no key fob: nothing is chosen for it.
      if (identity.oef_id == FobIdentity{}.oef_id) {
        return std::unexpected(ClassifiedError{ErrorKind::NotAFob, std::string(kNotAKeyFob)});
      }
    }
    const AppletFesn read = select_applet_and_read_fesn(*session);
    auto step = choose_container_and_begin(read.fesn, deps_, request_.container_folder, fob_.chip_uid(),
                                          {.flow = journal::Flow::Production, .reader = request_.reader,
                                           .card_uid = card_uid_},
                                          kLog);
    if (!step) return std::unexpected(std::move(step.error()));
    container_.emplace(std::move(step->container));
    entry_.emplace(std::move(step->entry));
    chosen_over_.emplace(std::move(*session));
    // The fast line opens its channel on the applet the FESN read selected.
    applet_selected_ = fast_ && read.applet_selected;
    return {};
  }

  // The connection an attempt provisions over: the one the container was chosen over (or,
  // on a fast line, the one the re-install went over); a new one otherwise.
  std::expected<transport::CardSession, ClassifiedError> provisioning_connection() {
    if (auto session = std::exchange(chosen_over_, std::nullopt)) return std::move(*session);
    applet_selected_ = false;
    return connect("provision connect");
  }

  // The verdict to the window, and to the journal.
  void deliver(ProductionResult result) {
    result.uid = card_uid_.hex();
    result.chip_uid = fob_.chip_uid().hex();
    result.found_uid = fob_.found_uid() ? fob_.found_uid()->hex() : std::string();
    // The read-back rows as the last validation found them.
    result.read_back = read_back_flags(checks_);
    result.source = container_ ? container_->chosen.name : std::string();
    result.container_written = container_written_;
    result.audit_json = audit_json_;
    if (entry_) {
      result.journal_id = entry_->id();
      journal::OperationEnd end;
      end.result = result.success ? journal::Result::Success : journal::Result::Failed;
      end.failed_at = result.failed_at;
      end.error = result.error.value_or("");
      end.fesn = result.fesn;
      end.spid = result.spid;
      end.audit_json = audit_json_;
      if (auto recorded = entry_->finish(std::move(end)); !recorded) {
        result.record_error = recorded.error();
        result.error_kind = unrecorded_kind(result.error_kind);
      }
    }
    messages_.send(Finished{std::move(result)});
  }

  void send(ProductionStep step, StepStatus status, std::string detail = {}) {
    messages_.send(Progress{step, status, std::move(detail)});
  }

  void finish_setup_failure(ClassifiedError error) {
    ProductionResult result;
    result.error = std::move(error.text);
    result.error_kind = error.kind;
    deliver(std::move(result));
  }

  bool fail(ProductionStep step, ClassifiedError error, std::optional<std::string> failed_at = std::nullopt) {
    send(step, StepStatus::Failed, error.text);
    last_error_ = std::move(error.text);
    last_kind_ = error.kind;
    if (failed_at) failed_at_ = std::move(*failed_at);
    return false;
  }

  // The error names the step ("provision connect: …") unless another fob was found. A fast
  // line leaves the fob as the reader powered it: its one reset comes before the read-back.
  std::expected<transport::CardSession, ClassifiedError> connect(std::string_view step) {
    auto session =
        fob_.connect(deps_, request_.reader, kConnectAttempts, fast_ ? ConnectReset::None : ConnectReset::Warm);
    if (session) return std::move(*session);
    return std::unexpected(
        ClassifiedError{session.error().error_kind(), session.error().described(fmt::format("{}: ", step))});
  }

  bool reinstall(const scp03::StaticKeySet& keys) {
    send(ProductionStep::Retry, StepStatus::Done, "retrying" + suffix_);
    send(ProductionStep::Reinstall, StepStatus::Started, "re-installing applet");
    auto session = connect("re-install connect");
    if (!session) return fail(ProductionStep::Reinstall, session.error());
    const auto outcome = reinstall_applet(*session, keys, deps_);
    if (!outcome) {
      log::warn(kLog, "re-install failed: {}", outcome.error().text);
      return fail(ProductionStep::Reinstall, outcome.error());
    }
    send(ProductionStep::Reinstall, StepStatus::Done);
    // A fast line provisions over the re-install's connection.
    if (fast_) chosen_over_.emplace(std::move(*session));
    return true;
  }

  // One provisioning attempt with its validation; true when the fob is done.
  bool provision_once(const source::CertBundle& certs, const scp03::StaticKeySet& keys) {
    send(ProductionStep::Authenticate, StepStatus::Started, suffix_);
    send(ProductionStep::Provisioning, StepStatus::Started, suffix_);
    auto connected = provisioning_connection();
    if (!connected) return fail(ProductionStep::Provisioning, connected.error(), "connect");
    std::optional<transport::CardSession> session(std::move(*connected));
    auto report = provision_over(*session, certs, keys);
    if (!report) return false;
    send(ProductionStep::FactoryTransition, StepStatus::Started, (fast_ ? "resetting" : "reconnecting") + suffix_);
    // The one reset of a fast line: the read-back proves the fob keeps its data over a power
    // cycle. A reset that fails (the fob lifted, or swapped) is followed by a new connection,
    // as in the standard sequence, so that a fob put back is read back and another fob is named.
    bool reset = false;
    if (fast_) {
      if (auto done = session->cold_reset(); done) {
        reset = true;
      } else {
        log::warn(kLog, "validate reset: {}", done.error().text());
      }
    }
    if (reset) {
      if (auto same = fob_.confirm(*session, request_.reader); !same) {
        return no_read_back(*report, {same.error().error_kind(), same.error().described("validate reset: ")});
      }
    } else {
      session.reset();  // the provisioning connection ends before the validation's begins
      auto again = connect("validate connect");
      if (!again) return no_read_back(*report, std::move(again.error()));
      session.emplace(std::move(*again));
    }
    return validate_over(*session, std::move(*report));
  }

  // Sleep mode, the secure channel and the run. The standard sequence authenticates the
  // sleep-mode step on its own and keeps none of its APDUs; a fast line sets sleep mode
  // inside the run's channel, and its trace shows it.
  std::optional<provision::RunReport> provision_over(transport::CardSession& session,
                                                     const source::CertBundle& certs,
                                                     const scp03::StaticKeySet& keys) {
    const Bytes& uid = fob_.chip_uid().bytes();
    if (!fast_) {
      provision::ApduTrace untraced;  // this step's APDUs are not kept
      const auto sleep =
          provision::configure_sleep_mode_with_keys(session, keys, 0x00, untraced, deps_.host_challenge);
      if (!sleep) {
        fail(ProductionStep::Authenticate, {sleep.error().error_kind(), "sleep-mode config: " + sleep.error().text()},
             "sleep_mode");
        return std::nullopt;
      }
    }
    const auto selection = std::exchange(applet_selected_, false) ? AppletSelection::Selected : AppletSelection::Select;
    auto prepared = prepare_session(session, keys, deps_, selection);
    if (!prepared) {
      fail(ProductionStep::Authenticate, prepared.error(), "scp03");
      return std::nullopt;
    }
    // The DEK stays with the key set (the run encrypts through it), not in the input.
    source::ContainerSource folder(container_->chosen.folder, certs, uid, std::move(prepared->session_keys),
                                   SecretBytes());
    ClaimingSource source(folder, *container_->pool, container_->chosen, fob_.chip_uid(),
                          entry_ ? entry_->id() : std::optional<std::int64_t>{});
    provision::RunDeps run_deps;
    run_deps.challenge = deps_.host_challenge;
    run_deps.clock = deps_.clock;
    run_deps.payload_keys = &keys;
    auto result = provision::run_with_channel(provision::EstablishedSession{std::move(prepared->channel), uid},
                                              source, session, provision::RunOptions{245, 1, false, fast_},
                                              run_deps);
    container_written_ = container_written_ || source.claimed();
    if (result.error) {
      claim_refusal_ = source.refusal();
      audit_json_ = provision::audit_json(result.report);
      fail(ProductionStep::Provisioning, {result.error->error_kind(), result.error->text() + suffix_},
           std::string(provision::wire_name(result.report.stage_reached)));
      return std::nullopt;
    }
    send(ProductionStep::Authenticate, StepStatus::Done);
    send(ProductionStep::Provisioning, StepStatus::Done);
    return std::move(result.report);
  }

  // The read-back could not start: the record says why (and names another fob found in this
  // one's place, as in the other flows).
  bool no_read_back(provision::RunReport& report, ClassifiedError error) {
    if (fob_.found_uid()) report.found_uid = fob_.found_uid()->hex();
    report.validation = provision::ValidationRecord{{}, error.text, error.kind};
    audit_json_ = provision::audit_json(report);
    return fail(ProductionStep::FactoryTransition, std::move(error), "validation");
  }

  bool validate_over(transport::CardSession& session, provision::RunReport report) {
    const RunReadBack read_back = read_back_after_run(session, report.written, deps_);
    report.validation = read_back.record;
    audit_json_ = provision::audit_json(report);
    checks_ = read_back.record;
    fesn_ = read_back.fesn;
    spid_ = read_back.spid;
    if (read_back.record.error) {
      return fail(ProductionStep::FactoryTransition, {read_back.record.error_kind, *read_back.record.error},
                  "validation");
    }
    send(ProductionStep::FactoryTransition, StepStatus::Done);
    send(ProductionStep::Validating, StepStatus::Started);
    if (!read_back.record.passed()) {
      return fail(ProductionStep::Validating, {ErrorKind::ChecksFailed, read_back.record.failure_text() + suffix_},
                  "validation");
    }

    send(ProductionStep::Validating, StepStatus::Done, "all checks passed");
    // No key server in this mode: no "Reporting to ULVO" step is shown.
    log::emit(log::Level::Info, kLog, "Production (Files) provisioning complete",
              {{"uid_hex", card_uid_.hex()}, {"provision_stage", failed_at_}});
    send(ProductionStep::Complete, StepStatus::Done, "remove fob and place next");
    ProductionResult result;
    result.failed_at = failed_at_;
    result.fesn = fesn_;
    result.spid = spid_;
    result.success = true;
    deliver(std::move(result));
    return true;
  }

  const ProductionRequest& request_;
  const Sender<ProductionMessage>& messages_;
  const FlowDeps& deps_;
  const int attempts_;
  const bool fast_;  // the fast line mode
  CardUid card_uid_;
  ExpectedFob fob_;
  std::optional<FobContainer> container_;  // chosen before the first attempt
  bool container_written_ = false;            // a container was claimed for the fob
  std::optional<ClaimError> claim_refusal_;  // the last attempt's container was not claimed
  std::optional<JournalEntry> entry_;
  std::optional<transport::CardSession> chosen_over_;  // until the next attempt takes it
  bool applet_selected_ = false;  // over chosen_over_: the FESN read's SELECT was answered
  std::string suffix_;
  std::string last_error_;
  ErrorKind last_kind_ = ErrorKind::None;
  std::string failed_at_;
  std::string fesn_;
  std::string spid_;
  provision::ValidationRecord checks_;  // the last attempt's read-back
  std::string audit_json_;              // the last attempt's record
};

}  // namespace

std::string_view production_step_label(ProductionStep step) {
  switch (step) {
    case ProductionStep::CardDetected: return "Card detected";
    case ProductionStep::Authenticate: return "SCP03 authenticate";
    case ProductionStep::Provisioning: return "Provisioning";
    case ProductionStep::FactoryTransition: return "FACTORY transition";
    case ProductionStep::Validating: return "Validating data";
    case ProductionStep::Reporting: return "Reporting to ULVO";
    case ProductionStep::Complete: return "Complete";
    case ProductionStep::Reinstall: return "Re-install";
    case ProductionStep::Retry: return "Retry";
  }
  return "";
}

void run_production_worker(const ProductionRequest& request, const Sender<ProductionMessage>& messages,
                           const FlowDeps& deps) {
  try {
    ProductionWorker(request, messages, deps).run();
  } catch (...) {
    log::error(kLog, "production thread panicked");
    ProductionResult result;
    result.uid = request.card_uid.hex();
    result.error = "production thread panicked";
    result.error_kind = ErrorKind::Internal;
    messages.send(Finished{std::move(result)});
  }
}

}  // namespace vx::station
