// Command line of vx-vpcd-bridge: run a fob (BridgeOptions) or send one control line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame_codec.hpp"
#include "vfob/fob_config.hpp"
#include "vfob/fob_setup.hpp"
#include "vfob/reader_model.hpp"

namespace vxbridge {

inline constexpr std::uint16_t kDefaultVpcdPort = 0x8C7B;  // 35963, vpcd's first slot
// How long swap keeps the slot empty. pcscd looks at a vpcd slot every 400 ms and reports
// a removal only when one of those looks finds no card, so a shorter gap can go unnoticed
// (measured: 0-200 ms noticed 5-8 times in 15, 350 ms 38/40, 400 ms and more 55/55).
// 600 ms leaves a margin for a loaded machine.
inline constexpr std::chrono::milliseconds kDefaultSwapGap{600};

struct BridgeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = kDefaultVpcdPort;
  std::vector<std::uint8_t> uid = vfob::default_uid();
  vfob::FobSetup setup = vfob::FobSetup::kDefault;  // of the first fob placed
  std::uint16_t sleep_value = 0;  // sleep-mode configuration item of every fob placed
  bool start_placed = true;
  std::string control_path;  // empty: no control socket
  bool verbose = false;
  std::chrono::milliseconds swap_gap = kDefaultSwapGap;
  std::size_t max_message = kMaxVpcdPayload;  // longest message accepted from vpcd
  // The real reader whose time 'stats' reports; with reader_paced (--reader-model) the
  // bridge also takes that long over each exchange and reset.
  vfob::ReaderModel reader_model;
  bool reader_paced = false;
};

// --send PATH WORDS...: send WORDS joined by spaces, print the reply.
struct SendRequest {
  std::string socket_path;
  std::string line;
};

struct HelpRequest {};

using CommandLine = std::variant<BridgeOptions, SendRequest, HelpRequest>;

// args excludes the program name.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(
    std::span<const std::string_view> args);

[[nodiscard]] std::string usage_text();

// The set-up names, comma-separated, for help and error texts.
[[nodiscard]] std::string setup_names();

}  // namespace vxbridge
