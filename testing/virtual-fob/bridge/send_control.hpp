// The client side of the control socket: send one command line, wait for its reply line.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace vxbridge {

// The reply without its newline, or why there is none (no bridge at path, timeout,
// connection closed early).
[[nodiscard]] std::expected<std::string, std::string> send_control_line(
    const std::string& socket_path, const std::string& line, std::chrono::milliseconds timeout);

// For tests and benchmarks: the reply, or "error {why}" when there is none. The socket path
// comes from the environment variable `variable`; unset gives "error {variable} is not set".
[[nodiscard]] std::string control_reply_from_env(const char* variable, const std::string& line);

// The end-to-end tests' bridge: its control socket is VX_E2E_CONTROL.
inline std::string e2e_control(const std::string& line) {
  return control_reply_from_env("VX_E2E_CONTROL", line);
}

}  // namespace vxbridge
