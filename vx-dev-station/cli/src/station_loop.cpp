#include "station_loop.hpp"

#include <optional>
#include <thread>

#include "operations.hpp"
#include "result_output.hpp"
#include "vx/base/channel.hpp"
#include "vx/base/log.hpp"
#include "vx/station/container_pool.hpp"
#include "vx/station/journal_entry.hpp"
#include "vx/transport/monitor.hpp"

namespace vx::cli {
namespace {

constexpr std::string_view kLog = "vx_station_cli";
constexpr std::chrono::milliseconds kEventPoll{200};

class FobLoop {
 public:
  FobLoop(const CliOptions& options, const CliEnvironment& env, const ulvo_flow::UlvoJob* ulvo, std::ostream& out,
          std::ostream& err, Receiver<transport::MonitorEvent>& events)
      : options_(options), env_(env), ulvo_(ulvo), out_(out), err_(err), events_(events),
        command_(command_name(options.command)) {}

  int run() {
    const OperationContext context{options_, env_.deps, err_, ulvo_};
    int processed = 0;
    bool failed = false;
    while (!env_.stop.load() && !(options_.count && processed >= *options_.count)) {
      if (auto left = container_left(); !left) {
        err_ << "vx-station-cli: " << left.error() << '\n' << std::flush;
        failed = true;
        break;
      }
      say("waiting for a fob on the reader");
      const auto reader = wait_for_placement();
      if (!reader) break;
      const Outcome outcome = run_operation(context, *reader);
      const bool recorded = record_outcome(out_, err_, outcome, options_.json);
      ++processed;
      failed = failed || !outcome.success || !recorded;
      if (options_.count && processed >= *options_.count) break;
      say("done; lift the fob");
      if (!wait_for_lift()) break;
    }
    if (monitor_ended_ && !env_.stop.load()) {
      err_ << "vx-station-cli: the card presence monitor stopped"
           << (last_failure_.empty() ? std::string() : ": " + last_failure_) << '\n' << std::flush;
      failed = true;
    }
    log::info(kLog, "{} fob(s) handled", processed);
    return failed ? kExitFailure : kExitSuccess;
  }

 private:
  void say(std::string_view text) { err_ << '[' << command_ << "] " << text << '\n' << std::flush; }

  // A folder of container folders with none left ends the loop before the next fob is awaited.
  std::expected<void, std::string> container_left() const {
    const auto& setting = options_.container ? options_.container : options_.containers;
    if (!setting || station::is_container_folder(*setting)) return {};
    auto next = env_.deps.container_pool()->choose(*setting, station::ContainerFob{});
    if (!next) return std::unexpected(next.error());
    return {};
  }

  // The next event, or nothing when the stop flag is set or the monitor has ended.
  std::optional<transport::MonitorEvent> next_event() {
    while (!env_.stop.load()) {
      auto next = events_.recv_for(kEventPoll);
      if (next.status == RecvStatus::Disconnected) {
        monitor_ended_ = true;
        return std::nullopt;
      }
      if (next.status == RecvStatus::Value) {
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
        if (!options_.reader || present->reader == *options_.reader) return present->reader;
        say("card on another reader ignored: " + present->reader);
      } else if (std::holds_alternative<transport::ReaderAbsent>(*event) && !reader_absent_said_) {
        reader_absent_said_ = true;
        say("no PC/SC reader attached; waiting for one");
      }
    }
    return std::nullopt;
  }

  bool wait_for_lift() {
    while (auto event = next_event()) {
      if (std::holds_alternative<transport::CardAbsent>(*event)) return true;
    }
    return false;
  }

  const CliOptions& options_;
  const CliEnvironment& env_;
  const ulvo_flow::UlvoJob* ulvo_;
  std::ostream& out_;
  std::ostream& err_;
  Receiver<transport::MonitorEvent>& events_;
  std::string_view command_;
  bool monitor_ended_ = false;
  bool reader_absent_said_ = false;
  std::string last_failure_;
};

}  // namespace

int run_loop(const CliOptions& options, const CliEnvironment& env, std::ostream& out, std::ostream& err,
             const ulvo_flow::UlvoJob* ulvo) {
  std::atomic<bool> monitor_stop{false};
  auto [sender, events] = make_channel<transport::MonitorEvent>();
  std::thread monitor([api = env.deps.pcsc(), sender = std::move(sender), &monitor_stop]() mutable {
    transport::run_monitor(*api, std::move(sender), monitor_stop);
  });
  const int status = FobLoop(options, env, ulvo, out, err, events).run();
  monitor_stop.store(true);
  monitor.join();
  return status;
}

}  // namespace vx::cli
