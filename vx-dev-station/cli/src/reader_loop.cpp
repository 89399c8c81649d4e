/*
 * Runs a command on one fob after another as they are placed on a reader. A monitor thread sends
 * presence events through a channel, and the calling thread takes them in turn: wait for a
 * placement, run the operation, write its outcome, wait for the lift. Waits are cut into short
 * polls so that the stop flag, the shared count and the station's end flag are noticed while no
 * event comes. The monitor thread is stopped and joined before the result or an exception leaves.
 */
#include "reader_loop.hpp"

#include <optional>
#include <thread>

#include "operations.hpp"
#include "vx/base/channel.hpp"
#include "vx/base/log.hpp"
#include "vx/station/container_pool.hpp"
#include "vx/transport/monitor_stop.hpp"

namespace vx::cli {
namespace {

constexpr std::string_view kLog = "vx_station_cli";
constexpr std::chrono::milliseconds kEventPoll{200};

class ReaderLoop {
 public:
  ReaderLoop(const CliOptions& options, const CliEnvironment& env, const ReaderLoopSetup& setup,
             Receiver<transport::MonitorEvent>& events)
      : options_(options), env_(env), setup_(setup), progress_(setup.progress), events_(events),
        command_(command_name(options.command)) {}

  LoopResult run() {
    const OperationContext context{options_, env_.deps, progress_, setup_.ulvo};
    LoopResult result;
    while (!ending()) {
      if (auto left = container_left(); !left) {
        progress_.message("vx-station-cli: " + left.error());
        result.failed = true;
        result.end = LoopEnd::NoContainer;
        break;
      }
      progress_.fob({});
      progress_.note(command_, "waiting for a fob on the reader");
      const auto reader = wait_for_placement();
      // The count is taken only once a fob is there, so a reader that sits empty uses up none of
      // it. A refused take ends the loop with the fob untouched.
      if (!reader || !setup_.tally.take()) break;
      const Outcome outcome = run_operation(context, *reader);
      const bool recorded = setup_.write_result(outcome);
      // The record holds null for an unknown UID, so the type is checked before the string is
      // read.
      if (const auto uid = outcome.record.find("chip_uid"); uid != outcome.record.end() && uid->is_string()) {
        progress_.fob(uid->get<std::string>());
      }
      progress_.verdict(outcome);
      ++result.fobs;
      // Failure sticks: one failed operation or unwritten record marks the whole loop, whatever
      // later fobs do.
      result.failed = result.failed || !outcome.success || !recorded;
      // Checked before the lift, so the last fob of the count ends the run without having to be
      // taken away.
      if (setup_.tally.exhausted()) break;
      progress_.note(command_, "done; lift the fob");
      if (!wait_for_lift()) break;
    }
    // A reader that went away is reported as such first. A monitor that ended counts as a failure
    // only when no stop was asked for; with the stop flag set the end stays Done.
    if (reader_gone_) {
      result.end = LoopEnd::ReaderGone;
    } else if (monitor_ended_ && !env_.stop.load()) {
      // In a station the caller words this message itself, from monitor_failure.
      if (!setup_.end_when_reader_gone) {
        progress_.message("vx-station-cli: the card presence monitor stopped" +
                          (last_failure_.empty() ? std::string() : ": " + last_failure_));
      }
      result.failed = true;
      result.end = LoopEnd::MonitorStopped;
      result.monitor_failure = last_failure_;
    }
    log::info(kLog, "{} fob(s) handled", result.fobs);
    return result;
  }

 private:
  bool ending() const {
    return env_.stop.load() || setup_.tally.exhausted() ||
           (setup_.station_ending != nullptr && setup_.station_ending->load());
  }

  // A folder of container folders with none left ends the loop before the next fob is awaited.
  // A journal that cannot be read now does not: the next fob waits for it (and fails,
  // untouched, while it is away), so a line's database coming back lets the loop go on.
  std::expected<void, std::string> container_left() const {
    // The single `container` option wins over `containers`. A setting that is itself a container
    // folder needs no choice, so only a folder of folders goes on to the pool.
    const auto& setting = options_.container ? options_.container : options_.containers;
    if (!setting || station::is_container_folder(*setting)) return {};
    // Asked with an empty fob, as none has been placed yet; only whether a choice succeeds matters
    // here, and the chosen container is dropped.
    auto next = env_.deps.container_pool()->choose_classified(*setting, station::ContainerFob{});
    if (!next && next.error().kind == station::ErrorKind::JournalUnavailable) {
      log::warn(kLog, "{}; the next fob waits for the journal", next.error().text);
      return {};
    }
    if (!next) return std::unexpected(std::move(next.error().text));
    return {};
  }

  // The next event, or nothing when the loop is ending or the monitor has ended.
  std::optional<transport::MonitorEvent> next_event() {
    while (!ending()) {
      // A timeout has neither status below, so it just leads back to the ending() check, at most
      // about 200 ms after the last one.
      auto next = events_.recv_for(kEventPoll);
      if (next.status == RecvStatus::Disconnected) {
        monitor_ended_ = true;
        return std::nullopt;
      }
      if (next.status == RecvStatus::Value) {
        // The failure text is kept for the loop's final report. The event is still returned, and
        // both waiting functions pass over it.
        if (const auto* failure = std::get_if<transport::MonitorFailure>(&*next.value)) {
          last_failure_ = failure->text;
          log::warn(kLog, "{}", failure->text);
        }
        return std::move(next.value);
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> wait_for_placement() {
    while (auto event = next_event()) {
      if (const auto* present = std::get_if<transport::CardPresent>(&*event)) {
        reader_absent_said_ = false;
        return present->reader;
      }
      if (std::holds_alternative<transport::ReaderAbsent>(*event)) {
        if (setup_.end_when_reader_gone) {
          reader_gone_ = true;
          return std::nullopt;
        }
        // Said once per absence: repeated events stay silent until a placement resets the flag.
        if (!reader_absent_said_) {
          reader_absent_said_ = true;
          progress_.note(command_, options_.reader ? "reader \"" + *options_.reader + "\" is not attached; waiting for it"
                                                   : std::string("no PC/SC reader attached; waiting for one"));
        }
      }
    }
    return std::nullopt;
  }

  // Other events are skipped until the card is gone. False means no further event will be waited
  // for, because the loop is ending or the monitor has ended.
  bool wait_for_lift() {
    while (auto event = next_event()) {
      if (std::holds_alternative<transport::CardAbsent>(*event)) return true;
    }
    return false;
  }

  const CliOptions& options_;
  const CliEnvironment& env_;
  const ReaderLoopSetup& setup_;
  Progress& progress_;
  Receiver<transport::MonitorEvent>& events_;
  std::string_view command_;
  bool monitor_ended_ = false;
  bool reader_gone_ = false;
  bool reader_absent_said_ = false;
  std::string last_failure_;
};

}  // namespace

LoopResult run_reader_loop(const CliOptions& options, const CliEnvironment& env, const ReaderLoopSetup& setup) {
  // Declared before the thread, which holds a reference to it; both ways out join the thread while
  // it still exists.
  transport::MonitorStop monitor_stop;
  // A fast line starts on pcscd's own notice of a fob.
  const transport::MonitorOptions monitor_options{options.line_mode == station::LineMode::Fast
                                                      ? transport::MonitorWait::Notify
                                                      : transport::MonitorWait::Poll};
  auto [sender, events] = make_channel<transport::MonitorEvent>();
  std::thread monitor([api = env.deps.pcsc(), sender = std::move(sender), &monitor_stop, scope = setup.scope,
                       monitor_options]() mutable {
    transport::run_monitor(*api, std::move(sender), monitor_stop, std::move(scope), monitor_options);
  });
  LoopResult result;
  try {
    result = ReaderLoop(options, env, setup, events).run();
  } catch (...) {
    // The join must come before the rethrow: destroying a std::thread that is still joinable ends
    // the process.
    monitor_stop.request();
    monitor.join();
    throw;
  }
  monitor_stop.request();
  monitor.join();
  return result;
}

}  // namespace vx::cli
