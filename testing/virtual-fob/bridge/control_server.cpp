/*
 * Gathers command lines from socket clients and the input descriptor into one queue and routes
 * each reply back to the sender. A round is add_poll_fds, the caller's poll(), then on_poll with
 * the same entries; the caller then drains next_line and answers each line through reply with its
 * from value. The outstanding count joins the two halves: a client that has finished sending is
 * kept until its last reply is out.
 */
#include "control_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace vxbridge {
namespace {

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path of exactly sizeof sun_path characters is already
  // too long.
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error(fmt::format("control socket path too long: {}", path));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A socket file outlives the process that bound it, so its existence proves nothing; only a
// connect that succeeds shows a live listener.
bool someone_listens(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid() &&
         ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

ControlServer::ControlServer(std::string socket_path, int input_fd, Output output, Log log)
    : input_fd_(input_fd),
      input_closed_(input_fd < 0),
      output_(std::move(output)),
      log_(std::move(log)) {
  if (socket_path.empty()) return;
  const sockaddr_un address = unix_address(socket_path);
  struct stat info {};
  // lstat looks at the path itself, so a symbolic link counts as a non-socket and is refused, not
  // followed and unlinked.
  if (::lstat(socket_path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      throw std::runtime_error(fmt::format("{} exists and is not a socket", socket_path));
    }
    if (someone_listens(address)) {
      throw std::runtime_error(fmt::format("another process already listens on {}", socket_path));
    }
    ::unlink(socket_path.c_str());  // stale, left by a bridge that was killed
  }
  // The listener must not block: accept_clients calls accept4 until it reports EAGAIN and would
  // otherwise hang there.
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    throw std::runtime_error(
        fmt::format("cannot listen on {}: {}", socket_path, errno_text(errno)));
  }
  path_ = std::move(socket_path);
}

ControlServer::~ControlServer() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void ControlServer::add_poll_fds(std::vector<pollfd>& fds) const {
  if (listener_.valid()) fds.push_back({listener_.get(), POLLIN, 0});
  if (!input_closed_) fds.push_back({input_fd_, POLLIN, 0});
  for (const Client& client : clients_) {
    // A closing client is at end of stream, which poll() would report as readable in every round,
    // so polling it would spin while its replies are pending.
    if (!client.closing && !client.dead) fds.push_back({client.fd.get(), POLLIN, 0});
  }
}

void ControlServer::on_poll(std::span<const pollfd> fds) {
  bool accept_ready = false;
  for (const pollfd& entry : fds) {
    // poll() also reports POLLHUP and POLLERR unasked; any of them leads to a read, which then
    // finds the end or the error.
    if (entry.revents == 0) continue;
    if (listener_.valid() && entry.fd == listener_.get()) {
      accept_ready = true;
    } else if (!input_closed_ && entry.fd == input_fd_) {
      read_input();
    } else {
      const auto it = std::find_if(clients_.begin(), clients_.end(),
                                   [&](const Client& c) { return c.fd.get() == entry.fd; });
      if (it != clients_.end() && !it->dead && !it->closing) read_client(*it);
    }
  }
  // Erasing and accepting wait until the loop is over, so a descriptor number cannot be closed and
  // reused while entries naming it are still being matched.
  remove_dead_clients();
  if (accept_ready) accept_clients();
}

std::optional<ControlLine> ControlServer::next_line() {
  if (pending_.empty()) return std::nullopt;
  ControlLine line = std::move(pending_.front());
  pending_.pop_front();
  return line;
}

// Each queued line is owed one reply. Example: a client sends two lines and shuts down its sending
// side, so outstanding is 2 and closing is set; the first reply leaves 1, the second 0, and the
// client is erased.
void ControlServer::reply(ReplyTarget target, std::string_view line) {
  if (target == kInputStream) {
    output_(line);
    return;
  }
  const auto it = std::find_if(clients_.begin(), clients_.end(),
                               [&](const Client& c) { return c.id == target; });
  if (it == clients_.end()) return;
  const std::string text = fmt::format("{}\n", line);
  // MSG_DONTWAIT keeps a client that does not read from stalling the bridge. A partial send counts
  // as failure, since the rest of the line is not kept for later.
  if (::send(it->fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(text.size())) {
    it->dead = true;  // gone, or not reading its replies
  }
  if (it->outstanding > 0) --it->outstanding;
  if (it->closing && it->outstanding == 0) it->dead = true;
  remove_dead_clients();
}

void ControlServer::accept_clients() {
  for (;;) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log_(fmt::format("control socket: accept failed: {}", errno_text(errno)));
      }
      return;
    }
    // Ids start at 1, clear of kInputStream, and count upwards, so a late reply cannot reach a
    // newer client the way a reused descriptor number could.
    clients_.push_back(Client{next_id_++, std::move(fd), LineSplitter{}});
  }
}

void ControlServer::read_client(Client& client) {
  std::array<char, 1024> buffer{};
  const ssize_t got = ::recv(client.fd.get(), buffer.data(), buffer.size(), 0);
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (got > 0) {
    client.lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    // Lines completed ahead of a too long one are queued before the overflow check drops the
    // client.
    take_lines(client.id, client.lines, &client.outstanding);
    if (client.lines.overflowed()) {
      const std::string text = "error line too long\n";
      ::send(client.fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      client.dead = true;
    }
    return;
  }
  // End of stream (or a failed connection): an unterminated last line still counts.
  if (auto rest = client.lines.take_rest();
      got == 0 && rest.find_first_not_of(" \t\r") != std::string::npos) {
    pending_.push_back({client.id, std::move(rest)});
    ++client.outstanding;
  }
  client.closing = true;
  // With no reply owed, nothing would come along later to retire this client, so it is marked
  // here.
  if (client.outstanding == 0) client.dead = true;
}

void ControlServer::read_input() {
  std::array<char, 1024> buffer{};
  const ssize_t got = ::read(input_fd_, buffer.data(), buffer.size());
  if (got < 0 && errno == EINTR) return;
  if (got > 0) {
    input_lines_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    take_lines(kInputStream, input_lines_, nullptr);
    if (input_lines_.overflowed()) {
      // Unlike a socket client, the input stream stays in use after a too long line; only its
      // buffer is emptied.
      output_("error line too long");
      (void)input_lines_.take_rest();
    }
    return;
  }
  if (got < 0) log_(fmt::format("stdin unreadable ({}); no longer read", errno_text(errno)));
  if (auto rest = input_lines_.take_rest();
      got == 0 && rest.find_first_not_of(" \t\r") != std::string::npos) {
    pending_.push_back({kInputStream, std::move(rest)});
  }
  input_closed_ = true;
  // Kept apart from input_closed_, which is also true when there was no input stream at all;
  // orphaned() must tell the two cases apart.
  input_ended_ = true;
}

// outstanding is null for the input stream, which has no client entry to keep alive. Blank lines
// must not be counted, as no reply would ever bring the count down again.
void ControlServer::take_lines(ReplyTarget from, LineSplitter& lines, std::size_t* outstanding) {
  while (auto line = lines.next()) {
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;  // blank: no reply
    pending_.push_back({from, std::move(*line)});
    if (outstanding) ++*outstanding;
  }
}

void ControlServer::remove_dead_clients() {
  std::erase_if(clients_, [](const Client& c) { return c.dead; });
}

}  // namespace vxbridge
