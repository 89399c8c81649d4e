// Bridge: the vx-vpcd-bridge event loop. One virtual fob, placed on or lifted from one
// vpcd slot, steered by control commands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_server.hpp"
#include "options.hpp"
#include "reader_pacer.hpp"
#include "unique_fd.hpp"
#include "vfob/fob_setup.hpp"
#include "vfob/virtual_fob.hpp"
#include "vpcd_link.hpp"

namespace vxbridge {

struct BridgeIo {
  int input_fd = -1;  // command stream (stdin), or -1
  std::function<void(std::string_view)> output;  // replies to input_fd's commands
  std::function<void(std::string_view)> log;     // one event per call, no newline
};

class Bridge {
 public:
  // Opens the control socket and resolves the vpcd host; throws std::runtime_error.
  // pacing: the clock and sleep of the reader model's pauses (tests run them in virtual time).
  Bridge(BridgeOptions options, BridgeIo io, LinkTiming timing = {}, PacingSeam pacing = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Serves until 'quit', request_stop(), or the command input ends with no control
  // socket. The fob is lifted on the way out.
  void run();

  // Async-signal-safe and thread-safe: makes run() return soon.
  void request_stop();

 private:
  // A swap from the command to its reply. Commands that arrive meanwhile wait for it.
  struct PendingSwap {
    enum class Phase {
      kLiftAt,         // the fob is lifted at `due`
      kLiftAtCommand,  // the fob is lifted when the link reaches the counted command
      kGap,            // lifted; the next fob is placed at `due`
    };
    Phase phase = Phase::kGap;
    Clock::time_point due;
    std::chrono::milliseconds gap{0};
    std::vector<std::uint8_t> uid;
    vfob::FobSetup setup = vfob::FobSetup::kDefault;
    ReplyTarget reply_to = kInputStream;
  };

  void process_commands();
  // The reply line, or nothing when the reply comes later (swap).
  std::optional<std::string> execute(const ControlCommand& command, ReplyTarget from);
  void place(std::vector<std::uint8_t> uid, vfob::FobSetup setup);
  // "<UID>", followed by " <set-up name>" unless the set-up is the default one.
  [[nodiscard]] std::string describe_fob() const;
  void lift();
  // Puts the placed fob in the field, its exchanges and resets counted by the pacer.
  void attach_fob();
  // Lifts the fob (if any) and starts the swap's gap.
  void start_swap_gap(Clock::time_point now);
  // Moves the pending swap on when its time has come.
  void advance_swap(Clock::time_point now);
  void finish_swap();

  BridgeOptions options_;
  BridgeIo io_;
  VpcdLink link_;
  ControlServer control_;
  UniqueFd wake_fd_;  // eventfd for request_stop()
  std::shared_ptr<ReaderPacer> pacer_;  // figures of every fob served, for 'stats'

  std::shared_ptr<vfob::VirtualFob> fob_;     // placed fob, or null
  std::shared_ptr<vfob::VirtualFob> lifted_;  // the last fob lifted, for put-back
  std::vector<std::uint8_t> uid_;          // UID of the placed fob, or of the last one
  vfob::FobSetup setup_;                   // its set-up
  std::optional<PendingSwap> swap_;
  bool quit_ = false;
};

}  // namespace vxbridge
