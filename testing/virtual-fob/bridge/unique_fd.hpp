// UniqueFd: owns one file descriptor; plus the socket options the bridge relies on.
#pragma once

#include <string>
#include <utility>

namespace vxbridge {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// strerror text for err.
[[nodiscard]] std::string errno_text(int err);

// Each returns false (errno set) on failure.
bool set_nonblocking(int fd);
bool set_tcp_nodelay(int fd);
// Delayed acknowledgements cost ~40 ms per vpcd message (length and body arrive in two
// writes, the second held back by Nagle until the first is acknowledged). Linux clears
// quick-ack mode on its own, so this is re-armed after every receive.
bool arm_tcp_quickack(int fd);

}  // namespace vxbridge
