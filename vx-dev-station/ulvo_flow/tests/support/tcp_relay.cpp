/*
 * Forwards bytes between pairs of sockets on a single thread that polls the listener, the links
 * and a wake pipe. down(), up() and the destructor do not touch the sockets themselves: each
 * leaves a command under the mutex, wakes the thread and waits until the command is back to None,
 * so the change is complete when the call returns. The listener and the links therefore need no
 * lock once the thread runs.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vx::ulvo_flow::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Resetting the descriptor makes a second call harmless; otherwise it could close a number the
// system has since given to something else.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t target_port) : target_port_(target_port) {
  if (::pipe(wake_) != 0) die("relay pipe");
  // Done before the thread starts, so port() is valid as soon as the constructor returns.
  listen_on_port();
  thread_ = std::thread([this] { loop(); });
}

// The pipe is closed only after the join, because the loop polls it until it has handled Quit.
TcpRelay::~TcpRelay() {
  post(Command::Quit);
  thread_.join();
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

void TcpRelay::down() { post(Command::Down); }
void TcpRelay::up() { post(Command::Up); }

void TcpRelay::post(Command command) {
  // Held from setting the command until the wait releases it, so the thread cannot finish the
  // command and notify before this caller is waiting.
  std::unique_lock lock(mutex_);
  command_ = command;
  const char byte = 'x';
  if (::write(wake_[1], &byte, 1) != 1) die("relay wake");
  done_.wait(lock, [this] { return command_ == Command::None; });
}

// On the first call port_ is 0 and the system chooses, say, 40123; getsockname() reads that back
// into port_, so a later up() binds 40123 again.
void TcpRelay::listen_on_port() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) die("relay socket");
  // Without address reuse, connections just closed on this port could make the bind after down()
  // fail.
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(port_);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("relay bind");
  if (::listen(listener_, 16) != 0) die("relay listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("relay getsockname");
  port_ = ntohs(address.sin_port);
}

void TcpRelay::close_all() {
  close_fd(listener_);
  for (auto& link : links_) {
    close_fd(link.client);
    close_fd(link.server);
  }
  links_.clear();
}

void TcpRelay::accept_one() {
  int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in target = loopback(target_port_);
  // When the target refuses, the client has already been accepted, so it sees its connection close
  // and not a refusal.
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    close_fd(server);
    close_fd(client);
    return;
  }
  // Forward small writes at once, as the two ends would see them without the relay.
  const int yes = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  links_.push_back({client, server});
}

bool TcpRelay::pump(int from, int to) {
  std::array<char, 16384> buffer{};
  const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
  // Zero is an orderly end and a negative value an error. Both end the whole link, so an end that
  // shuts down only its sending side loses the other direction too.
  if (got <= 0) return false;
  // Acknowledge at once: a sender that holds back its second small write until the first is
  // acknowledged (Nagle) would otherwise wait for the delayed acknowledgement, some 40 ms.
  const int yes = 1;
  ::setsockopt(from, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
  ssize_t sent = 0;
  // send() may take only part: of 1000 bytes it may accept 600, and the next round sends the 400
  // from offset 600.
  while (sent < got) {
    // With MSG_NOSIGNAL a closed peer gives an error return; the default SIGPIPE would end the
    // test program.
    const ssize_t n = ::send(to, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += n;
  }
  return true;
}

void TcpRelay::loop() {
  for (;;) {
    // Rebuilt each round. The wake pipe is entry 0, the listener entry 1 if there is one, then two
    // entries per link, so first_link is 2 while listening and 1 after down().
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
    const std::size_t first_link = fds.size();
    for (const auto& link : links_) {
      fds.push_back({link.client, POLLIN, 0});
      fds.push_back({link.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die("relay poll");
    }
    if (fds[0].revents != 0) {
      char byte = 0;
      if (::read(wake_[0], &byte, 1) != 1) die("relay wake read");
      std::lock_guard lock(mutex_);
      const Command command = command_;
      if (command == Command::Down || command == Command::Quit) close_all();
      // An Up while already listening changes nothing but is still acknowledged.
      if (command == Command::Up && listener_ < 0) listen_on_port();
      command_ = Command::None;
      done_.notify_all();
      if (command == Command::Quit) return;
      continue;  // the descriptor set changed
    }
    if (listener_ >= 0 && fds[1].revents != 0) accept_one();
    std::vector<Link> alive;
    // Counts the polled links from fds, as accept_one() may just have added one. With 6 entries
    // and first_link 2 there are 2 polled links, even if links_ now holds 3.
    for (std::size_t k = 0; k < (fds.size() - first_link) / 2; ++k) {
      Link link = links_[k];
      const short client_events = fds[first_link + 2 * k].revents;
      const short server_events = fds[first_link + 2 * k + 1].revents;
      bool open = true;
      // Hang-ups and errors count as events too; recv() then reports the end and the link is
      // closed.
      if (client_events != 0) open = pump(link.client, link.server);
      if (open && server_events != 0) open = pump(link.server, link.client);
      if (open) {
        alive.push_back(link);
      } else {
        close_fd(link.client);
        close_fd(link.server);
      }
    }
    // Links accepted in this round come after the polled ones.
    for (std::size_t k = (fds.size() - first_link) / 2; k < links_.size(); ++k) alive.push_back(links_[k]);
    links_ = std::move(alive);
  }
}

}  // namespace vx::ulvo_flow::testing
