/*
 * Sends one line over a Unix stream socket and collects bytes until a newline or the deadline.
 * Each call opens its own connection, which UniqueFd closes on every return path. The environment
 * variant folds success and failure into one string.
 */
#include "send_control.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "unique_fd.hpp"

namespace vxbridge {

std::expected<std::string, std::string> send_control_line(const std::string& socket_path,
                                                          const std::string& line,
                                                          std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit as well, so a path exactly as long as sun_path is refused too.
  if (socket_path.size() >= sizeof address.sun_path) {
    return std::unexpected(fmt::format("socket path too long: {}", socket_path));
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(fmt::format("cannot connect to {}: {}", socket_path, errno_text(errno)));
  }
  const std::string text = line + "\n";
  // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
  // that would end the process.
  if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(text.size())) {
    return std::unexpected(fmt::format("cannot send to {}: {}", socket_path, errno_text(errno)));
  }

  std::string reply;
  // The timeout covers only the wait for the reply; connecting and sending come before it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A reply may arrive in several pieces, so the whole text is searched each round; whatever
    // follows the first newline is discarded.
    if (const auto newline = reply.find('\n'); newline != std::string::npos) {
      reply.resize(newline);
      return reply;
    }
    // Rounded up so that a remainder of 0.3 ms polls for 1 ms rather than spinning with a zero
    // timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("no reply in time");
    pollfd entry{fd.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // timeout is caught above
    std::array<char, 512> buffer{};
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected("the bridge closed the connection without a reply");
    reply.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::string control_reply_from_env(const char* variable, const std::string& line) {
  const char* path = std::getenv(variable);
  if (path == nullptr) return fmt::format("error {} is not set", variable);
  const auto reply = send_control_line(path, line, std::chrono::seconds(10));
  return reply ? *reply : "error " + reply.error();
}

}  // namespace vxbridge
