/*
 * Closes descriptors on behalf of UniqueFd and wraps the system calls that set socket modes.
 */
#include "unique_fd.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vxbridge {

// Takes ownership of fd after closing the one held; the default of -1 just closes.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int err) { return std::strerror(err); }

bool set_nonblocking(int fd) {
  // The current flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_tcp_nodelay(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool arm_tcp_quickack(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) == 0;
}

}  // namespace vxbridge
