/*
 * Serves one virtual fob over a poll loop that waits on a stop signal, the vpcd link and the
 * control inputs. Each pass first moves a pending swap on, then runs the waiting commands, then
 * sleeps until a descriptor is ready or the next deadline comes. Commands become calls to place(),
 * lift() and attach_fob(), which keep the link in step with the fob. A swap is spread over several
 * passes: its state sits in swap_, commands queue behind it, and its reply is sent when the new
 * fob is placed.
 */
#include "bridge.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "vfob/hex.hpp"

namespace vxbridge {

Bridge::Bridge(BridgeOptions options, BridgeIo io, LinkTiming timing, PacingSeam pacing)
    : options_(std::move(options)),
      io_(std::move(io)),
      link_(options_.host, options_.port, options_.max_message, timing, options_.verbose, io_.log),
      control_(options_.control_path, io_.input_fd, io_.output, io_.log),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      pacer_(std::make_shared<ReaderPacer>(options_.reader_model, options_.reader_paced, std::move(pacing))),
      uid_(options_.uid),
      setup_(options_.setup) {
  if (!wake_fd_.valid()) throw std::runtime_error("eventfd failed");
  if (!vfob::is_valid(options_.reader_model)) throw std::runtime_error("the reader model does not add up");
  // Placing comes last in the constructor because it already uses the link, the pacer and the log.
  if (options_.start_placed) place(uid_, setup_);
}

void Bridge::request_stop() {
  // An eventfd takes exactly 8 bytes. The loop does not read the counter back, so a stop requested
  // before run() starts is still seen at its first poll.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof one);
}

void Bridge::run() {
  std::vector<pollfd> fds;
  while (!quit_) {
    const auto now = Clock::now();
    // Done before the commands, so that those held back by a swap run in the same pass in which it
    // ends.
    if (swap_) advance_swap(now);
    process_commands();
    if (quit_) break;
    // A swap under way is finished even when no more commands can come, and the loop ends after
    // it.
    if (control_.orphaned() && !swap_) {
      io_.log("command input closed and no control socket: quitting");
      break;
    }
    link_.tick(now);

    std::optional<Clock::time_point> wake = link_.wake_time();
    // A swap waiting for a counted command has no due time; the link's callback moves it on.
    if (swap_ && swap_->phase != PendingSwap::Phase::kLiftAtCommand) {
      wake = wake ? std::min(*wake, swap_->due) : swap_->due;
    }
    int timeout_ms = -1;
    if (wake) {
      // Rounded up, since rounding down would wake the loop early and make it spin: 0.4 ms left
      // gives a timeout of 1 ms, not 0. A wait above 60 s is cut to 60 s and simply taken up again
      // by the next pass.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }

    fds.clear();
    // The order matters below: the stop descriptor is entry 0, the link's is entry 1 if it has
    // one, and the rest from control_first on belong to the control server.
    fds.push_back({wake_fd_.get(), POLLIN, 0});
    const bool link_polled = link_.add_poll_fd(fds);
    const std::size_t control_first = fds.size();
    control_.add_poll_fds(fds);

    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("poll failed: {}", errno_text(errno)));
    }
    if (fds[0].revents != 0) {
      io_.log("stop requested");
      break;
    }
    if (link_polled && fds[1].revents != 0) link_.on_poll(fds[1].revents, Clock::now());
    control_.on_poll(std::span(fds).subspan(control_first));
  }
  // Reached by quit, a stop request or the end of input, but not when poll fails, which throws.
  if (fob_) lift();
}

void Bridge::process_commands() {
  // Stops as soon as a command starts a swap or quits; the lines after it stay with the control
  // server.
  while (!swap_ && !quit_) {
    auto line = control_.next_line();
    if (!line) return;
    auto command = parse_control_command(line->text);
    if (!command) {
      control_.reply(line->from, fmt::format("error {}", command.error()));
      continue;
    }
    if (auto reply = execute(*command, line->from)) control_.reply(line->from, *reply);
  }
}

std::optional<std::string> Bridge::execute(const ControlCommand& command, ReplyTarget from) {
  using Kind = ControlCommand::Kind;
  switch (command.kind) {
    case Kind::kPlace:
      if (fob_) {
        // Placing the fob that is already there is a success, and a UID or set-up left out counts
        // as a match.
        if ((command.uid && *command.uid != uid_) || (command.setup && *command.setup != setup_)) {
          return fmt::format("error a fob ({}) is already placed; use swap", describe_fob());
        }
        return "ok";
      }
      place(command.uid.value_or(uid_), command.setup.value_or(setup_));
      return "ok";
    case Kind::kLift:
      if (fob_) lift();
      return "ok";
    case Kind::kSwap: {
      if (command.lift_at_apdu && !fob_) return "error no fob placed";
      PendingSwap swap;
      swap.gap = command.gap.value_or(options_.swap_gap);
      swap.uid = command.uid.value_or(vfob::next_uid(uid_));
      swap.setup = command.setup.value_or(setup_);
      swap.reply_to = from;
      const auto now = Clock::now();
      if (command.lift_at_apdu) {
        swap.phase = PendingSwap::Phase::kLiftAtCommand;
        io_.log(fmt::format("swap: the fob is lifted at its command {} from now", *command.lift_at_apdu));
        // The callback runs later, from within the link, and expects swap_ to hold this swap by
        // then.
        link_.detach_at_command(*command.lift_at_apdu, [this] {
          io_.log("swap: the counted command arrived; it goes unanswered");
          start_swap_gap(Clock::now());
        });
        swap_ = std::move(swap);
      } else if (command.lift_after && command.lift_after->count() > 0) {
        swap.phase = PendingSwap::Phase::kLiftAt;
        swap.due = now + *command.lift_after;
        io_.log(fmt::format("swap: the fob is lifted in {} ms", command.lift_after->count()));
        swap_ = std::move(swap);
      } else {
        // swap_ must be filled first, because start_swap_gap() writes the phase and the due time
        // into it.
        swap_ = std::move(swap);
        start_swap_gap(now);
      }
      // No reply yet: finish_swap() sends it to the stored reply_to.
      return std::nullopt;
    }
    case Kind::kPutBack:
      if (fob_) return "ok";
      if (!lifted_) return "error no fob was lifted";
      // The same object goes back, not a new one as with place, so the fob keeps what it held when
      // it was lifted.
      fob_ = std::move(lifted_);
      attach_fob();
      io_.log(fmt::format("put back fob {}", describe_fob()));
      return "ok";
    case Kind::kStatus:
      return fob_ ? fmt::format("ok placed {}", describe_fob()) : std::string("ok lifted");
    case Kind::kQuit:
      quit_ = true;
      return "ok";
    case Kind::kStats:
      return stats_line(pacer_->figures());
    case Kind::kClearStats:
      pacer_->clear();
      return "ok";
    case Kind::kFailAt:
    case Kind::kMuteAfter:
    case Kind::kSlow:
    case Kind::kClearFaults:
      if (!fob_) return "error no fob placed";
      // count means a command number for fail-at and mute-after but milliseconds for slow;
      // clear-faults passes an empty hook.
      fob_->on_command(command.kind == Kind::kFailAt      ? vfob::fail_at(command.count, command.sw)
                       : command.kind == Kind::kMuteAfter ? vfob::mute_after(command.count)
                       : command.kind == Kind::kSlow      ? vfob::slow(std::chrono::milliseconds(command.count))
                                                          : vfob::FaultHook{});
      return "ok";
  }
  return "error unhandled command";
}

void Bridge::place(std::vector<std::uint8_t> uid, vfob::FobSetup setup) {
  vfob::FobConfig config;
  config.uid = std::move(uid);
  config.card_manager.emplace().sleep_value = options_.sleep_value;  // unused by a payment card
  fob_ = vfob::make_fob(setup, std::move(config));
  // The fob lifted before is given up here, so put-back can only return the latest one.
  lifted_.reset();
  uid_ = fob_->uid();
  setup_ = setup;
  attach_fob();
  io_.log(fmt::format("placed fob {}", describe_fob()));
}

void Bridge::attach_fob() { link_.attach(std::make_shared<PacedCard>(fob_, pacer_)); }

void Bridge::lift() {
  link_.detach();
  // The move leaves fob_ null, which is how the other methods tell that nothing is placed. uid_
  // and setup_ stay, so the log line can still name the fob.
  lifted_ = std::move(fob_);
  io_.log(fmt::format("lifted fob {}", describe_fob()));
}

std::string Bridge::describe_fob() const {
  if (setup_ == vfob::FobSetup::kDefault) return vfob::to_hex(uid_);
  return fmt::format("{} {}", vfob::to_hex(uid_), vfob::fob_setup_name(setup_));
}

void Bridge::start_swap_gap(Clock::time_point now) {
  if (fob_) lift();
  swap_->phase = PendingSwap::Phase::kGap;
  swap_->due = now + swap_->gap;
}

void Bridge::advance_swap(Clock::time_point now) {
  using Phase = PendingSwap::Phase;
  if (swap_->phase == Phase::kLiftAt && now >= swap_->due) start_swap_gap(now);
  // A second if and not an else: with a gap of 0 the first sets due to now, and the swap ends in
  // the same pass. With a gap of 200 ms it ends in the first pass at least 200 ms later.
  if (swap_->phase == Phase::kGap && now >= swap_->due) finish_swap();
}

void Bridge::finish_swap() {
  PendingSwap swap = std::move(*swap_);
  // Cleared before the reply, so that process_commands() takes lines again; the local copy keeps
  // the UID and the reply target.
  swap_.reset();
  place(std::move(swap.uid), swap.setup);
  control_.reply(swap.reply_to, "ok");
}

}  // namespace vxbridge
