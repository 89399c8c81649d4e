// ControlServer: collects control lines from a Unix stream socket and/or an input stream
// (stdin) and delivers the reply lines, driven by poll().
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control_command.hpp"
#include "unique_fd.hpp"

namespace vxbridge {

// Where a reply goes: kInputStream, or the id of a socket client.
using ReplyTarget = std::uint64_t;
inline constexpr ReplyTarget kInputStream = 0;

struct ControlLine {
  ReplyTarget from = kInputStream;
  std::string text;
};

class ControlServer {
 public:
  using Log = std::function<void(std::string_view line)>;
  using Output = std::function<void(std::string_view line)>;

  // socket_path empty: no socket. A stale socket file is replaced; a live one (another
  // bridge answers on it) or a non-socket file at that path throws std::runtime_error.
  // input_fd < 0: no input stream; replies to it go to output.
  ControlServer(std::string socket_path, int input_fd, Output output, Log log);
  ~ControlServer();  // removes the socket file
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // True once the input stream ended and there is no socket: nobody can send commands
  // any more. (With neither to begin with the bridge simply runs until stopped.)
  [[nodiscard]] bool orphaned() const { return input_ended_ && !listener_.valid(); }

  void add_poll_fds(std::vector<pollfd>& fds) const;
  // fds: exactly the entries add_poll_fds added, with revents filled in.
  void on_poll(std::span<const pollfd> fds);

  // Complete lines received so far, oldest first; blank lines are dropped (no reply).
  [[nodiscard]] std::optional<ControlLine> next_line();

  // Sends one reply line ("\n" appended) to target; a vanished client is ignored.
  void reply(ReplyTarget target, std::string_view line);

 private:
  struct Client {
    ReplyTarget id;
    UniqueFd fd;
    LineSplitter lines;
    std::size_t outstanding = 0;  // lines taken, not yet replied to
    bool closing = false;         // the client sent EOF: no more reading
    bool dead = false;            // to be removed
  };

  void accept_clients();
  void read_client(Client& client);
  void read_input();
  void take_lines(ReplyTarget from, LineSplitter& lines, std::size_t* outstanding);
  void remove_dead_clients();

  std::string path_;
  UniqueFd listener_;
  int input_fd_;
  bool input_closed_;       // not read (none, or ended)
  bool input_ended_ = false;  // was read, then ended
  LineSplitter input_lines_;
  Output output_;
  Log log_;
  std::vector<Client> clients_;
  ReplyTarget next_id_ = 1;
  std::deque<ControlLine> pending_;
};

}  // namespace vxbridge
