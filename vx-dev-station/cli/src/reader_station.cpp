/*
 * Runs one worker thread per attached reader and gathers their results into one exit status. The
 * station thread looks for readers, starts a worker where none is running, and waits on a channel
 * for workers that have ended, which it joins and forgets so that a later look can start a new
 * one. Workers share the console, the count and the flag that says the containers ran out. The map
 * of threads and the failure flag belong to the station thread alone and so need no lock.
 */
#include "reader_station.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "progress_sink.hpp"
#include "reader_loop.hpp"
#include "result_output.hpp"
#include "vx/cli/station_readers.hpp"
#include "vx/cli/status_board.hpp"
#include "vx/base/channel.hpp"
#include "vx/base/log.hpp"
#include "vx/cli/cli_logging.hpp"
#include "vx/transport/readers.hpp"

namespace vx::cli {
namespace {

constexpr std::string_view kLog = "vx_station_cli";
// How often the station looks for readers to start a worker on.
constexpr std::chrono::milliseconds kReaderLook{500};
constexpr std::string_view kWorkerPanicked = "reader worker panicked";

// The station's two streams, shared by its workers: progress lines prefixed with their
// reader, JSON progress events, or (on a terminal, without --json-progress) the status board;
// results whole, one at a time.
class StationConsole {
 public:
  // A column count of 0 means no status board, and JSON progress rules it out too. The other
  // methods choose their path by whether the board exists.
  StationConsole(std::ostream& out, std::ostream& err, const CliOptions& options, std::size_t columns)
      : out_(out), err_(err), options_(options), json_(options.json) {
    if (columns > 0 && !options.json_progress) board_.emplace(err, columns);
  }

  // Log lines land above the board rather than across it.
  void take_log_lines(bool verbose) {
    // The log sink keeps a pointer to the board, so logging must be pointed elsewhere before this
    // console goes.
    if (board_) install_cli_logging_through([board = &*board_](std::string_view line) { board->print(line); }, verbose);
  }

  // The board is gone with the station: log lines go to stderr again.
  void give_log_lines_back(bool verbose, bool json) {
    if (board_) install_cli_logging(verbose, json);
  }

  [[nodiscard]] std::unique_ptr<Progress> progress_for(const std::string& reader) {
    if (board_) return std::make_unique<BoardProgress>(*board_, board_->line_for(reader));
    return progress_sink(options_, err_, &err_lock_, reader);
  }

  [[nodiscard]] bool write_result(const Outcome& outcome) {
    if (board_) {
      const std::lock_guard lock(out_lock_);
      bool written = false;
      // The board runs the write through above(), so the record is put out by the board's leave
      // and not straight across it. out_lock_ still keeps results whole.
      board_->above([&] { written = record_outcome(out_, err_, outcome, json_); });
      return written;
    }
    // Takes both locks, since a record that fails on `out` is reported on `err`. std::scoped_lock
    // acquires them without risk of deadlock between the two.
    const std::scoped_lock lock(out_lock_, err_lock_);
    return record_outcome(out_, err_, outcome, json_);
  }

  void message(std::string_view text) {
    if (board_) {
      board_->print(text);
    } else {
      // A short-lived sink without a reader name, so the station's own messages carry no reader
      // prefix.
      progress_sink(options_, err_, &err_lock_)->message(text);
    }
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
  const CliOptions& options_;
  const bool json_;
  std::mutex out_lock_;
  // Handed by pointer to the sinks made in progress_for, so they must not outlive the console.
  std::mutex err_lock_;
  std::optional<StatusBoard> board_;
};

// A worker's last word to the station; the reader name is its key in running_.
struct WorkerEnded {
  std::string reader;
  LoopResult result;
};

class ReaderStation {
 public:
  ReaderStation(const CliOptions& options, const CliEnvironment& env, std::ostream& out, std::ostream& err,
                const ulvo_flow::UlvoJob* ulvo)
      : options_(options), env_(env), ulvo_(ulvo), console_(out, err, options, env.status_columns),
        tally_(options.count) {}

  int run() {
    if (env_.install_logging) console_.take_log_lines(options_.verbose);
    auto [sender, ended] = make_channel<WorkerEnded>();
    bool waiting_said = false;
    while (!env_.stop.load() && !tally_.exhausted() && !ending_.load()) {
      for (const auto& reader : station_readers_attached(options_, attached_readers())) {
        if (!running_.contains(reader)) start(reader, sender);
      }
      if (running_.empty() && !waiting_said) {
        console_.message(options_.every_picc_reader ? "vx-station-cli: no PICC reader attached; waiting for one"
                                                    : "vx-station-cli: none of the readers is attached; waiting for them");
      }
      // Said again only after a worker has run in between: two empty looks give one message, and a
      // reader that comes and goes gives a second.
      waiting_said = running_.empty();
      // The first receive waits up to 500 ms and so sets the pace of the looks; the rest drain
      // what is queued without waiting. A worker that ends cuts the wait short.
      for (auto next = ended.recv_for(kReaderLook); next.status == RecvStatus::Value; next = ended.try_recv()) {
        settle(std::move(*next.value));
      }
    }
    // Each worker sees the stop flag, the count or the end of the containers, and finishes
    // the fob in hand first.
    for (auto& [reader, thread] : running_) thread.join();
    // The threads are joined already, so the map is emptied before the last results are settled:
    // settle() then finds no thread to join a second time and only takes in the failures.
    running_.clear();
    sender.reset();
    for (auto next = ended.try_recv(); next.status == RecvStatus::Value; next = ended.try_recv()) {
      settle(std::move(*next.value));
    }
    if (env_.install_logging) console_.give_log_lines_back(options_.verbose, options_.json);
    return failed_ ? kExitFailure : kExitSuccess;
  }

 private:
  // A fresh context for each look: this thread's own, and a restarted service needs no more.
  std::vector<std::string> attached_readers() {
    const auto api = env_.deps.pcsc();
    transport::PcscContext context = 0;
    // A service that cannot be reached counts as no readers attached, and the next look tries
    // again.
    if (api->establish_context(transport::pcsc::kScopeUser, context) != transport::pcsc::kSuccess) return {};
    auto listed = transport::list_readers(*api, context);
    api->release_context(context);
    return listed ? std::move(*listed) : std::vector<std::string>{};
  }

  void start(const std::string& reader, const Sender<WorkerEnded>& ended) {
    log::info(kLog, "worker started on reader {}", reader);
    // The thread holds its own copies of the reader name and the sender. Sending the result is its
    // last step, so the join in settle() is short.
    running_.emplace(reader, std::thread([this, reader, ended] { ended.send({reader, work(reader)}); }));
  }

  void settle(WorkerEnded ended) {
    if (const auto found = running_.find(ended.reader); found != running_.end()) {
      found->second.join();
      running_.erase(found);
    }
    // One worker's failure marks the whole station, and one worker out of containers ends it for
    // all readers through ending_.
    failed_ = failed_ || ended.result.failed;
    if (ended.result.end == LoopEnd::NoContainer) ending_.store(true);
  }

  // One reader's worker thread: its own loop, progress and copy of the key server job.
  LoopResult work(const std::string& reader) {
    const auto progress = console_.progress_for(reader);
    std::optional<ulvo_flow::UlvoJob> job;
    if (ulvo_ != nullptr) {
      job.emplace(ulvo_->clone());
      job->tracker = std::make_shared<station::StepTracker>();  // its rows are this reader's alone
    }
    // The setup borrows the progress sink and the job by reference and pointer. Both are locals of
    // this function and outlive the loop run below.
    const ReaderLoopSetup setup{
        .scope = transport::ReaderScope::only({reader}),
        .progress = *progress,
        .write_result = [this](const Outcome& outcome) { return console_.write_result(outcome); },
        .tally = tally_,
        .station_ending = &ending_,
        .end_when_reader_gone = true,
        .ulvo = job ? &*job : nullptr,
    };
    LoopResult result;
    // Turns an exception into an ordinary failed result, so the station still gets its WorkerEnded
    // message and the other readers carry on.
    const auto worker_failed = [&](std::string_view why) {
      progress->message(fmt::format("vx-station-cli: the worker of reader \"{}\" failed: {}; the other readers go on "
                                    "(restart the station to use this reader again)",
                                    reader, why));
      return LoopResult{LoopEnd::MonitorStopped, true, result.fobs, {}};
    };
    // An exception that left the thread function would end the whole process.
    try {
      result = run_reader_loop(options_, env_, setup);
    } catch (const std::exception& e) {
      return worker_failed(e.what());
    } catch (...) {
      return worker_failed(kWorkerPanicked);
    }
    if (result.end == LoopEnd::ReaderGone) {
      progress->message(fmt::format("vx-station-cli: reader \"{}\" is gone: its worker stopped and the other readers "
                                    "go on (plug it back in to use it again)",
                                    reader));
      // The loop itself does not count a lost reader as a failure; the station does, so the exit
      // status shows it even when every fob succeeded.
      result.failed = true;
    } else if (result.end == LoopEnd::MonitorStopped) {
      progress->message(fmt::format("vx-station-cli: reader \"{}\" is no longer watched ({}); the other readers go on "
                                    "(restart the station to use this reader again)",
                                    reader, result.monitor_failure.empty() ? "its presence monitor stopped"
                                                                           : result.monitor_failure));
    }
    log::info(kLog, "worker on reader {} ended after {} fob(s)", reader, result.fobs);
    return result;
  }

  const CliOptions& options_;
  const CliEnvironment& env_;
  const ulvo_flow::UlvoJob* ulvo_;
  StationConsole console_;
  // Shared by all workers, so --count is the total over the station and not per reader.
  FobTally tally_;
  std::atomic<bool> ending_{false};  // the containers ran out: no reader takes another fob
  std::map<std::string, std::thread> running_;
  bool failed_ = false;
};

}  // namespace

int run_reader_station(const CliOptions& options, const CliEnvironment& env, std::ostream& out, std::ostream& err,
                       const ulvo_flow::UlvoJob* ulvo) {
  return ReaderStation(options, env, out, err, ulvo).run();
}

}  // namespace vx::cli
