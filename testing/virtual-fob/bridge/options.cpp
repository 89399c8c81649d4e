/*
 * Turns the command line into one of three requests and produces the help text. parse_command_line
 * walks the arguments once, starting from the defaults in BridgeOptions and overwriting a field
 * per option, so the last of several equal options wins; the first faulty argument ends the walk
 * with a text for the user. --help and --send return from the middle of the walk and discard the
 * options collected so far. The help text takes several defaults from the same constants and types
 * that the parser starts from.
 */
#include "options.hpp"

#include <charconv>

#include <fmt/format.h>

#include "control_command.hpp"
#include "vfob/fob_config.hpp"
#include "vfob/hex.hpp"

namespace vxbridge {
namespace {

// The whole text must be the number: from_chars skips no blanks and accepts no plus sign, and the
// end check rejects a tail as in '12x'. A value too big for T, such as 70000 for a 16-bit port,
// sets ec and so gets the same range message as one outside min and max.
template <typename T>
std::expected<T, std::string> parse_number(std::string_view option, std::string_view text,
                                           T min, T max) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return std::unexpected(
        fmt::format("{}: '{}' is not a number from {} to {}", option, text, min, max));
  }
  return value;
}

}  // namespace

std::string setup_names() {
  std::string names;
  for (const vfob::FobSetup setup : vfob::kAllFobSetups) {
    // The separator goes in front of each name but the first, so none trails at the end.
    if (!names.empty()) names += ", ";
    names += vfob::fob_setup_name(setup);
  }
  return names;
}

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args) {
  BridgeOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Fetches the value of the current option and moves i onto it, so the loop does not take it
    // for an option; call it once per option. arg was copied before that and still names the
    // option in error texts. The value is taken as it stands: '--host --verbose' sets the host to
    // '--verbose'.
    const auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
      return args[++i];
    };
    // Takes effect when reached: a faulty argument before it is still reported as an error, while
    // those after it are not looked at.
    if (arg == "--help" || arg == "-h") return HelpRequest{};
    if (arg == "--send") {
      // Needs two more arguments, the path at i + 1 and at least one command word at i + 2.
      if (i + 2 >= args.size()) return std::unexpected("--send needs a socket path and a command");
      SendRequest request{std::string(args[i + 1]), {}};
      // All remaining arguments belong to the command, even those that look like options. With
      // '--send PATH swap gap 500' the line becomes 'swap gap 500'; the words are not checked
      // here, the running bridge judges them.
      for (std::size_t w = i + 2; w < args.size(); ++w) {
        if (!request.line.empty()) request.line += ' ';
        request.line += args[w];
      }
      return request;
    }
    if (arg == "--absent") {
      options.start_placed = false;
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (arg == "--reader-model") {
      options.reader_paced = true;
    } else if (arg == "--reader-model-overhead-ms" || arg == "--reader-model-reset-ms" ||
               arg == "--reader-model-frame-size") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (arg == "--reader-model-frame-size") {
        // ISO 14443-4 frame sizes run from 16 to 4096 bytes.
        auto size = parse_number<int>(arg, *text, 16, 4096);
        if (!size) return std::unexpected(size.error());
        options.reader_model.frame_size = *size;
      } else {
        // The two times share this branch but not their upper bound: 1000 ms for the overhead of
        // an exchange, 10000 ms for a reset.
        const bool overhead = arg == "--reader-model-overhead-ms";
        auto ms = parse_number<int>(arg, *text, 0, overhead ? 1000 : 10000);
        if (!ms) return std::unexpected(ms.error());
        if (overhead) {
          options.reader_model.exchange_overhead = std::chrono::milliseconds(*ms);
        } else {
          options.reader_model.reset_time = std::chrono::milliseconds(*ms);
        }
      }
    } else if (arg == "--port" || arg == "--host" || arg == "--uid" || arg == "--control" ||
               arg == "--swap-gap-ms" || arg == "--max-message" || arg == "--setup" ||
               arg == "--sleep-value") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (arg == "--port") {
        auto port = parse_number<std::uint16_t>(arg, *text, 1, 65535);
        if (!port) return std::unexpected(port.error());
        options.port = *port;
      } else if (arg == "--host") {
        if (text->empty()) return std::unexpected("--host: empty");
        options.host = *text;
      } else if (arg == "--uid") {
        auto uid = vfob::parse_hex(*text);
        // The length is only asked for once the text has parsed as hex; either failure gives the
        // same message.
        if (!uid || !vfob::is_valid_uid_length(uid->size())) {
          return std::unexpected(fmt::format("--uid: '{}' is not 4, 7 or 10 hex bytes", *text));
        }
        options.uid = std::move(*uid);
      } else if (arg == "--setup") {
        const auto setup = vfob::parse_fob_setup(*text);
        if (!setup) {
          return std::unexpected(fmt::format("--setup: no set-up is called '{}' ({})", *text,
                                             setup_names()));
        }
        options.setup = *setup;
      } else if (arg == "--sleep-value") {
        const auto bytes = vfob::parse_hex(*text);
        if (!bytes || bytes->size() != 2) {
          return std::unexpected(fmt::format("--sleep-value: '{}' is not 2 hex bytes", *text));
        }
        // The first byte is the high one: '0102' gives 0x0102. The shift is done in int, hence the
        // cast back to 16 bits.
        options.sleep_value = static_cast<std::uint16_t>((*bytes)[0] << 8 | (*bytes)[1]);
      } else if (arg == "--control") {
        if (text->empty()) return std::unexpected("--control: empty path");
        options.control_path = *text;
      } else if (arg == "--max-message") {
        // The upper bound is the largest length that the 2-byte prefix of a message can announce.
        auto size = parse_number<std::size_t>(arg, *text, 5, 0xFFFF);
        if (!size) return std::unexpected(size.error());
        options.max_message = *size;
      } else {
        // Only --swap-gap-ms is left here. An option added to the condition of this group needs
        // its own branch above, or its value would be stored as the swap gap. The bound is the one
        // that the gap of a swap command has.
        auto ms = parse_number<int>(arg, *text, 0, static_cast<int>(kMaxSwapDelay.count()));
        if (!ms) return std::unexpected(ms.error());
        options.swap_gap = std::chrono::milliseconds(*ms);
      }
    } else {
      // Words without dashes end up here as well, since control commands are only accepted after
      // --send.
      return std::unexpected(fmt::format("unknown argument '{}'", arg));
    }
  }
  return options;
}

namespace {

// setup_names() cut into lines of at most 80 characters under the option texts.
std::string setup_names_for_help() {
  constexpr std::size_t kIndent = 20;
  constexpr std::size_t kWidth = 80;
  std::string text(kIndent, ' ');
  // Index in text where the current line begins, so text.size() - line_start is the width used so
  // far, indent included.
  std::size_t line_start = 0;
  for (const vfob::FobSetup setup : vfob::kAllFobSetups) {
    std::string name(vfob::fob_setup_name(setup));
    // The comma becomes part of the name before the width is measured, so it cannot spill past the
    // limit or start a line.
    if (setup != vfob::kAllFobSetups.back()) name += ",";
    // A width equal to the indent means the line holds no name yet. The name then goes in without
    // a space or a break, however long it is, which avoids an empty line.
    if (text.size() - line_start > kIndent) {
      // The 1 is the space in front of the name. At width 70 a name of 9 characters with its comma
      // makes 80 and stays; one of 10 would make 81 and moves to a new line.
      if (text.size() - line_start + 1 + name.size() > kWidth) {
        // Must be set before the append: the newline lands at text.size(), so the new line begins
        // one further on.
        line_start = text.size() + 1;
        text += "\n" + std::string(kIndent, ' ');
      } else {
        text += ' ';
      }
    }
    text += name;
  }
  return text;
}

}  // namespace

std::string usage_text() {
  // The set-up names bring their own indent, which is why their placeholder stands at the very
  // start of its line. The overhead is converted to whole milliseconds to match the unit in the
  // text, which drops any fraction.
  return fmt::format(
      "usage: vx-vpcd-bridge [options]\n"
      "       vx-vpcd-bridge --send SOCKET COMMAND...\n"
      "\n"
      "Plays a virtual key fob on a vpcd reader slot of a running pcscd.\n"
      "\n"
      "  --port N          vpcd slot port (default {}; the next slot is N+1)\n"
      "  --host HOST       vpcd address (default 127.0.0.1)\n"
      "  --uid HEX         UID of the fob (4, 7 or 10 bytes; default {})\n"
      "  --setup NAME      kind of fob first placed (default 'default'):\n"
      "{}\n"
      "  --sleep-value HEX sleep-mode configuration item of the fobs placed (2 bytes,\n"
      "                    default 0000)\n"
      "  --absent          start with the fob lifted\n"
      "  --control PATH    accept control commands on this Unix stream socket\n"
      "  --swap-gap-ms N   how long 'swap' keeps the slot empty (default {})\n"
      "  --max-message N   drop the connection when vpcd announces a longer message\n"
      "                    (5..65535, default 65535; incomplete messages time out in 2 s)\n"
      "  --verbose, -v     log every APDU\n"
      "  --reader-model    serve as slowly as a real contactless reader at 106 kbit/s:\n"
      "                    9 bits a byte, 3 bytes per frame, chained above the frame\n"
      "                    size, {} ms per exchange, {} ms per power-on or reset\n"
      "  --reader-model-overhead-ms N  that time per exchange (0..1000)\n"
      "  --reader-model-reset-ms N     that time per power-on or reset (0..10000)\n"
      "  --reader-model-frame-size N   the frame size, overhead included (16..4096,\n"
      "                    default {}); all three set the figures of 'stats' as well\n"
      "  --send SOCKET CMD send one control command to a running bridge, print the reply;\n"
      "                    exit 0 for 'ok', 1 for 'error', 2 when the bridge is unreachable\n"
      "\n"
      "Control commands (socket, or stdin unless it is /dev/null), one reply line each:\n"
      "  place [UIDHEX] [SETUP]  put a fob on the reader (fresh fob; optional new UID and\n"
      "                    set-up, by default those of the last fob)\n"
      "  lift              take it away\n"
      "  put-back          place the fob last lifted again, with everything written to it\n"
      "  swap [UIDHEX] [SETUP] [gap MS] [after MS | at-apdu N]\n"
      "                    lift, wait the swap gap, place another fob (default UID: the\n"
      "                    next one; default set-up: the same); the reply comes once it\n"
      "                    lies there, and commands sent meanwhile wait for it.\n"
      "                    gap MS: keep the slot empty MS ms (0..60000) instead of\n"
      "                    --swap-gap-ms; after MS: lift MS ms from now (0..60000);\n"
      "                    at-apdu N: lift when the N-th command APDU from now arrives,\n"
      "                    leaving it unanswered (ATR polls and power messages do not\n"
      "                    count). pcscd looks at the slot every 400 ms: a shorter gap\n"
      "                    may go unseen by any program\n"
      "  status            'ok placed <UID>' (plus the set-up unless 'default') or 'ok lifted'\n"
      "  fail-at N SW      the fob answers SW to its N-th command from now\n"
      "  mute-after N      the fob stops answering after N more commands\n"
      "  slow MS           the fob takes MS milliseconds over each command, as a real chip\n"
      "  clear-faults      forget fail-at / mute-after / slow\n"
      "  stats             'ok exchanges=N resets=N bytes=N modelled_us=N': commands\n"
      "                    answered, power-ons and resets, APDU bytes both ways, and the\n"
      "                    time a real reader takes over them (--reader-model or not)\n"
      "  clear-stats       start those figures again from zero\n"
      "  quit              stop the bridge\n",
      kDefaultVpcdPort, vfob::to_hex(vfob::default_uid()), setup_names_for_help(),
      kDefaultSwapGap.count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(vfob::ReaderModel{}.exchange_overhead).count(),
      vfob::ReaderModel{}.reset_time.count(), vfob::ReaderModel{}.frame_size);
}

}  // namespace vxbridge
