// Helpers shared by the card manager and set-up tests: hex literals, one-line exchanges,
// and the secure-channel answers a test host reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scp03_test_host.hpp"
#include "vfob/card_manager_config.hpp"
#include "vfob/hex.hpp"
#include "vfob/virtual_fob.hpp"

namespace vfob::test {

using Bytes = std::vector<std::uint8_t>;

// SELECT of the fob applet, and GET DATA of the platform data.
inline constexpr std::string_view kSelectApplet = "00A4040005A00000085700";
inline constexpr std::string_view kGetPlatform = "80CA00FE02DF2800";

inline Bytes hex(std::string_view text) { return parse_hex(text).value(); }

// The answer (data and status word) as upper-case hex.
inline std::string send(VirtualFob& fob, const Bytes& command) {
  return to_hex(fob.transmit(command));
}
inline std::string send(VirtualFob& fob, std::string_view command) {
  return send(fob, hex(command));
}

inline std::shared_ptr<VirtualFob> powered(std::shared_ptr<VirtualFob> fob) {
  fob->power_on();
  return fob;
}

// The last four hex digits of an answer: its status word.
inline std::string status_of(const std::string& answer) {
  return answer.size() < 4 ? answer : answer.substr(answer.size() - 4);
}

// INITIALIZE UPDATE and EXTERNAL AUTHENTICATE at level with the development keys: the host
// that wraps the session's later commands, or nothing when the card refused.
inline std::optional<testing_host::TestHost> open_session(VirtualFob& fob, std::uint8_t level) {
  testing_host::TestHost host(development_keys(), {1, 2, 3, 4, 5, 6, 7, 8});
  if (!host.accept(fob.transmit(host.initialize_update()))) return std::nullopt;
  if (fob.transmit(host.external_authenticate(level)) != Bytes{0x90, 0x00}) return std::nullopt;
  return host;
}

}  // namespace vfob::test
