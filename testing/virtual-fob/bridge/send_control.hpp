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

}  // namespace vxbridge
