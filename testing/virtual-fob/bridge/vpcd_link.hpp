// VpcdLink: the TCP connection from a placed card to one vpcd slot, driven by poll().
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_codec.hpp"
#include "unique_fd.hpp"
#include "vfob/card.hpp"

namespace vxbridge {

using Clock = std::chrono::steady_clock;

struct LinkTiming {
  // Between attempts while vpcd does not accept (pcscd not started yet, or restarting).
  std::chrono::milliseconds retry_interval{100};
  // Before reconnecting after the bridge itself dropped the connection (the card went
  // mute, vpcd sent garbage): long enough for pcscd to see the card leave (the program
  // uses the swap gap).
  std::chrono::milliseconds rejoin_delay{600};
  std::chrono::milliseconds connect_timeout{2000};
  // vpcd writes a message's length and body back to back; a message still incomplete
  // after this long means the stream is out of step (or the peer is not vpcd).
  std::chrono::milliseconds partial_message_timeout{2000};
};

// While a card is attached the link keeps (re)connecting to vpcd and serves its messages;
// a card is "in the field" exactly while the connection is up. Not thread-safe: one
// event-loop thread drives it.
class VpcdLink {
 public:
  using Log = std::function<void(std::string_view line)>;
  enum class State { kDown, kConnecting, kUp };

  // Resolves host now; throws std::runtime_error when it cannot.
  VpcdLink(const std::string& host, std::uint16_t port, std::size_t max_message, LinkTiming timing,
           bool verbose, Log log);

  // Puts card in the field (connects at the next tick) / takes it out (closes, powers off).
  void attach(std::shared_ptr<vfob::Card> card);
  void detach();

  // Takes the card out of the field when the n-th command APDU from now (n >= 1; control
  // messages such as the ATR polls do not count) arrives, before the card sees it, so that
  // command goes unanswered; then calls taken_out (from inside on_poll). detach() cancels it.
  void detach_at_command(std::size_t n, std::function<void()> taken_out);

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

  // When tick() must run even without socket activity.
  [[nodiscard]] std::optional<Clock::time_point> wake_time() const;
  void tick(Clock::time_point now);

  // Adds this link's descriptor, if any, to fds; returns whether it did.
  bool add_poll_fd(std::vector<pollfd>& fds) const;
  void on_poll(short revents, Clock::time_point now);

 private:
  void start_connect(Clock::time_point now);
  void finish_connect(Clock::time_point now);
  void connect_failed(int err, Clock::time_point now);
  void connected();
  void receive(Clock::time_point now);
  void serve(const std::vector<std::uint8_t>& payload, Clock::time_point now);
  void flush(Clock::time_point now);
  void drop(std::string_view why, Clock::time_point reconnect_at);

  sockaddr_storage address_{};
  socklen_t address_length_ = 0;
  std::string endpoint_;
  LinkTiming timing_;
  bool verbose_;
  Log log_;

  std::shared_ptr<vfob::Card> card_;
  State state_ = State::kDown;
  UniqueFd fd_;
  Clock::time_point next_attempt_{};
  Clock::time_point connect_deadline_{};
  bool failure_reported_ = false;
  std::size_t max_message_;
  FrameDecoder decoder_;
  std::optional<Clock::time_point> partial_deadline_;  // set while a message is incomplete
  std::vector<std::uint8_t> outgoing_;
  std::size_t commands_until_detach_ = 0;  // 0: no detach_at_command pending
  std::function<void()> taken_out_;
};

}  // namespace vxbridge
