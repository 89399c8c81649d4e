/*
 * Runs a non-blocking connection as a state machine: down, connecting, up. The event loop calls
 * tick() for whatever depends on time (connect attempts, timeouts) and on_poll() for socket
 * events, with wake_time() and add_poll_fd() telling it what to wait for. Received bytes go
 * through the decoder to serve(), which asks the card and queues the reply in outgoing_ for
 * flush(). A failure goes through connect_failed() or drop(), which keep the card attached and set
 * the next attempt; detach() lets go of the card and so ends the retries.
 */
#include "vpcd_link.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "vfob/hex.hpp"
#include "vpcd_messages.hpp"

namespace vxbridge {

VpcdLink::VpcdLink(const std::string& host, std::uint16_t port, std::size_t max_message,
                   LinkTiming timing, bool verbose, Log log)
    : timing_(timing),
      verbose_(verbose),
      log_(std::move(log)),
      max_message_(max_message),
      decoder_(max_message) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error(fmt::format("cannot resolve '{}': {}", host, ::gai_strerror(rc)));
  }
  // The first address found is copied and used for every later connect, so the host name is not
  // looked up again. sockaddr_storage has room for IPv4 and IPv6 alike.
  std::memcpy(&address_, found->ai_addr, found->ai_addrlen);
  address_length_ = found->ai_addrlen;
  ::freeaddrinfo(found);
  endpoint_ = fmt::format("{}:{}", host, port);
}

void VpcdLink::attach(std::shared_ptr<vfob::Card> card) {
  // Closes the old card's connection and powers that card off first; this also cancels a pending
  // detach_at_command().
  detach();
  card_ = std::move(card);
  next_attempt_ = Clock::time_point{};  // connect at the next tick
  failure_reported_ = false;
}

void VpcdLink::detach() {
  fd_.reset();
  state_ = State::kDown;
  outgoing_.clear();
  partial_deadline_.reset();
  commands_until_detach_ = 0;
  taken_out_ = nullptr;
  if (card_) card_->power_off();
  card_.reset();
}

void VpcdLink::detach_at_command(std::size_t n, std::function<void()> taken_out) {
  commands_until_detach_ = n;
  taken_out_ = std::move(taken_out);
}

// The deadline that matters depends on the state. With the link up and no message incomplete there
// is none, and the loop can wait for socket events alone.
std::optional<Clock::time_point> VpcdLink::wake_time() const {
  if (!card_) return std::nullopt;
  if (state_ == State::kDown) return next_attempt_;
  if (state_ == State::kConnecting) return connect_deadline_;
  return partial_deadline_;
}

void VpcdLink::tick(Clock::time_point now) {
  if (!card_) return;
  if (state_ == State::kDown && now >= next_attempt_) {
    start_connect(now);
  } else if (state_ == State::kConnecting && now >= connect_deadline_) {
    connect_failed(ETIMEDOUT, now);
  } else if (state_ == State::kUp && partial_deadline_ && now >= *partial_deadline_) {
    drop(fmt::format("bad data from vpcd (a message stayed incomplete for {} ms)",
                     timing_.partial_message_timeout.count()),
         now + timing_.rejoin_delay);
  }
}

bool VpcdLink::add_poll_fd(std::vector<pollfd>& fds) const {
  if (state_ == State::kDown) return false;
  short events = POLLOUT;  // connecting: writable once the handshake is over
  // POLLOUT is asked for only while bytes are queued; an idle socket is nearly always writable and
  // would wake poll() at once each time.
  if (state_ == State::kUp) events = outgoing_.empty() ? POLLIN : POLLIN | POLLOUT;
  fds.push_back({fd_.get(), events, 0});
  return true;
}

void VpcdLink::on_poll(short revents, Clock::time_point now) {
  if (state_ == State::kConnecting) {
    if (revents & (POLLOUT | POLLERR | POLLHUP)) finish_connect(now);
    return;
  }
  if (state_ != State::kUp) return;
  if (revents & (POLLIN | POLLERR | POLLHUP)) receive(now);
  // The state is checked again because receive() may have dropped the connection or detached the
  // card, leaving no descriptor to write to.
  if (state_ == State::kUp && (revents & POLLOUT)) flush(now);
}

void VpcdLink::start_connect(Clock::time_point now) {
  fd_.reset(::socket(address_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) {
    connect_failed(errno, now);
    return;
  }
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address_), address_length_) == 0) {
    connected();
  } else if (errno == EINPROGRESS) {
    state_ = State::kConnecting;
    connect_deadline_ = now + timing_.connect_timeout;
  } else {
    connect_failed(errno, now);
  }
}

void VpcdLink::finish_connect(Clock::time_point now) {
  int err = 0;
  socklen_t length = sizeof err;
  // Writability only says that the connection attempt is over; SO_ERROR tells whether it
  // succeeded.
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
  if (err != 0) {
    connect_failed(err, now);
  } else {
    connected();
  }
}

void VpcdLink::connect_failed(int err, Clock::time_point now) {
  fd_.reset();
  state_ = State::kDown;
  next_attempt_ = now + timing_.retry_interval;
  // Logged once per outage, not at every retry. The flag is cleared by attach(), a successful
  // connect and drop().
  if (!failure_reported_) {
    log_(fmt::format("vpcd at {} not reachable ({}); retrying every {} ms", endpoint_,
                     errno_text(err), timing_.retry_interval.count()));
    failure_reported_ = true;
  }
}

void VpcdLink::connected() {
  state_ = State::kUp;
  failure_reported_ = false;
  // A fresh decoder, because half a message left from the previous connection would put the new
  // stream out of step.
  decoder_ = FrameDecoder{max_message_};
  partial_deadline_.reset();
  outgoing_.clear();
  if (!set_tcp_nodelay(fd_.get()) || !arm_tcp_quickack(fd_.get())) {
    log_(fmt::format("warning: TCP_NODELAY/TCP_QUICKACK not set: {}", errno_text(errno)));
  }
  log_(fmt::format("connected to vpcd at {}: card in the field", endpoint_));
}

void VpcdLink::receive(Clock::time_point now) {
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (got > 0) {
      arm_tcp_quickack(fd_.get());
      decoder_.feed(std::span(buffer.data(), static_cast<std::size_t>(got)));
      while (auto payload = decoder_.next()) {
        serve(*payload, now);
        // serve() can close the link, in which case frames still in the decoder belong to a
        // finished connection and must not reach the card.
        if (state_ != State::kUp) return;
      }
      if (!decoder_.error().empty()) {
        drop(fmt::format("bad data from vpcd ({})", decoder_.error()), now + timing_.rejoin_delay);
        return;
      }
      if (decoder_.buffered() == 0) {
        partial_deadline_.reset();
      } else if (!partial_deadline_) {
        // Set only when unset, so that more bytes trickling in for the same message do not push
        // the deadline back.
        partial_deadline_ = now + timing_.partial_message_timeout;
      }
      // A short read means the socket is most likely drained; if not, poll() reports it readable
      // again.
      if (static_cast<std::size_t>(got) < buffer.size()) break;
      continue;
    }
    if (got == 0) {
      drop("vpcd closed the connection", now + timing_.retry_interval);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    drop(fmt::format("connection to vpcd failed ({})", errno_text(errno)),
         now + timing_.retry_interval);
    return;
  }
  if (!outgoing_.empty()) flush(now);
}

void VpcdLink::serve(const std::vector<std::uint8_t>& payload, Clock::time_point now) {
  // With n = 2 the first command takes the count to 1 and is served; the second takes it to 0 and
  // removes the card.
  if (payload.size() > 1 && commands_until_detach_ > 0 && --commands_until_detach_ == 0) {
    if (verbose_) log_(fmt::format("> {} (not answered: the card leaves the field)", vfob::to_hex_spaced(payload)));
    // Moved out first because detach() clears taken_out_. The callback runs last, when the link is
    // already down, so it may attach another card.
    auto taken_out = std::move(taken_out_);
    detach();
    if (taken_out) taken_out();
    return;
  }
  const auto started = Clock::now();
  const VpcdOutcome outcome = serve_vpcd_message(*card_, payload);
  const bool control = payload.size() == 1;
  if (verbose_) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
    if (!control) {
      log_(fmt::format("> {}", vfob::to_hex_spaced(payload)));
      log_(fmt::format("< {} ({} us)", vfob::to_hex_spaced(outcome.reply), us));
    } else if (payload[0] != kVpcdGetAtr) {  // presence polls every ~0.4 s: too chatty
      const char* names[] = {"power off", "power on", "reset"};
      if (payload[0] <= kVpcdReset) log_(names[payload[0]]);
    }
  }
  switch (outcome.kind) {
    case VpcdOutcome::Kind::kNothing:
      return;
    case VpcdOutcome::Kind::kUnknownControl:
      log_(fmt::format("ignored unknown vpcd control code {:02X}", payload[0]));
      return;
    case VpcdOutcome::Kind::kNoAnswer:
      // vpcd cannot express "no answer": an empty frame hangs it until the connection
      // closes. Closing is what a silent card looks like from the host: SCardTransmit
      // returns no response bytes and pcscd then reports the card removed.
      drop("the card gave no answer to a command", now + timing_.rejoin_delay);
      return;
    case VpcdOutcome::Kind::kReply:
      // 65535 bytes still go out; one more byte drops the connection.
      if (outcome.reply.size() > 0xFFFF) {
        drop("the card's answer is too long for vpcd", now + timing_.rejoin_delay);
        return;
      }
      const auto frame = encode_frame(outcome.reply);
      // Appended rather than sent here, so replies to several commands from one read leave in
      // order when receive() flushes.
      outgoing_.insert(outgoing_.end(), frame.begin(), frame.end());
      return;
  }
}

void VpcdLink::flush(Clock::time_point now) {
  while (!outgoing_.empty()) {
    const ssize_t sent = ::send(fd_.get(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      // send() may accept only part of the queue; the unsent tail stays at the front for the next
      // round.
      outgoing_.erase(outgoing_.begin(), outgoing_.begin() + sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // wait for POLLOUT
    drop(fmt::format("connection to vpcd failed ({})", errno_text(errno)),
         now + timing_.retry_interval);
    return;
  }
}

// Unlike detach(), this keeps card_ and any pending detach_at_command() count, so tick()
// reconnects the same card at reconnect_at.
void VpcdLink::drop(std::string_view why, Clock::time_point reconnect_at) {
  fd_.reset();
  state_ = State::kDown;
  outgoing_.clear();
  partial_deadline_.reset();
  next_attempt_ = reconnect_at;
  failure_reported_ = false;
  if (card_) card_->power_off();
  log_(fmt::format("{}: card out of the field, reconnecting", why));
}

}  // namespace vxbridge
