// vx-pcsc-wait: waits until PC/SC lists a reader whose name contains a text, optionally
// with a card present (or absent), and optionally sends one APDU to that card.
// Links libpcsclite only, so scripts can use it before anything else is built.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

enum class CardWanted { kAny, kPresent, kAbsent };

struct Options {
  std::string match;
  double timeout_s = 10.0;
  CardWanted card = CardWanted::kAny;
  std::vector<unsigned char> apdu;
  bool quiet = false;
};

void usage(FILE* out) {
  std::fputs(
      "usage: vx-pcsc-wait [--timeout SECONDS] [--card | --no-card] [--apdu HEX] [--quiet] TEXT\n"
      "Waits until PC/SC lists a reader whose name contains TEXT and prints its name.\n"
      "  --card      also wait until a card is present in it (--no-card: until none is)\n"
      "  --apdu HEX  then send this APDU to the card and print the response in hex\n"
      "Exit status: 0 done, 1 timeout or failure, 2 bad usage.\n",
      out);
}

std::optional<std::vector<unsigned char>> parse_hex(std::string_view text) {
  std::vector<unsigned char> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<unsigned char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0 || out.empty()) return std::nullopt;
  return out;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      options.timeout_s = std::strtod(argv[++i], &end);
      if (*end != '\0' || options.timeout_s < 0) return std::nullopt;
    } else if (arg == "--card") {
      options.card = CardWanted::kPresent;
    } else if (arg == "--no-card") {
      options.card = CardWanted::kAbsent;
    } else if (arg == "--apdu" && i + 1 < argc) {
      auto apdu = parse_hex(argv[++i]);
      if (!apdu || apdu->size() < 4) return std::nullopt;
      options.apdu = std::move(*apdu);
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (!arg.starts_with("-") && options.match.empty()) {
      options.match = arg;
    } else {
      return std::nullopt;
    }
  }
  if (options.match.empty()) return std::nullopt;
  if (!options.apdu.empty() && options.card == CardWanted::kAbsent) return std::nullopt;
  if (!options.apdu.empty()) options.card = CardWanted::kPresent;
  return options;
}

// Reader names PC/SC lists now (empty when none, or when the service is unusable).
std::vector<std::string> list_readers(SCARDCONTEXT context, LONG& rv) {
  DWORD length = 0;
  rv = SCardListReaders(context, nullptr, nullptr, &length);
  if (rv != SCARD_S_SUCCESS) return {};
  std::string buffer(length, '\0');
  rv = SCardListReaders(context, nullptr, buffer.data(), &length);
  if (rv != SCARD_S_SUCCESS) return {};
  std::vector<std::string> names;
  for (std::size_t pos = 0; pos < buffer.size() && buffer[pos] != '\0';) {
    names.emplace_back(buffer.c_str() + pos);
    pos += names.back().size() + 1;
  }
  return names;
}

bool card_state_matches(DWORD state, CardWanted wanted) {
  if (wanted == CardWanted::kPresent) return (state & SCARD_STATE_PRESENT) != 0;
  if (wanted == CardWanted::kAbsent) return (state & SCARD_STATE_EMPTY) != 0;
  return true;
}

int send_apdu(SCARDCONTEXT context, const std::string& reader, const std::vector<unsigned char>& apdu) {
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  LONG rv = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "vx-pcsc-wait: SCardConnect: %s\n", pcsc_stringify_error(rv));
    return kExitFailed;
  }
  std::vector<unsigned char> response(65538);
  DWORD length = static_cast<DWORD>(response.size());
  rv = SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1,
                     apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, response.data(), &length);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (rv != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "vx-pcsc-wait: SCardTransmit: %s\n", pcsc_stringify_error(rv));
    return kExitFailed;
  }
  for (DWORD i = 0; i < length; ++i) std::printf("%02X", response[i]);
  std::printf("\n");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    usage(stderr);
    return kExitUsage;
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(options->timeout_s));
  const auto remaining_ms = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? DWORD{0} : static_cast<DWORD>(left);
  };

  SCARDCONTEXT context = 0;
  bool have_context = false;
  std::string last_problem = "no matching reader";
  for (;;) {
    if (!have_context) {
      const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
      have_context = rv == SCARD_S_SUCCESS;
      if (!have_context) last_problem = pcsc_stringify_error(rv);
    }
    if (have_context) {
      LONG rv = SCARD_S_SUCCESS;
      const auto names = list_readers(context, rv);
      if (rv == SCARD_E_NO_SERVICE || rv == SCARD_E_INVALID_HANDLE || rv == SCARD_F_COMM_ERROR) {
        SCardReleaseContext(context);  // pcscd went away; start over
        have_context = false;
        last_problem = pcsc_stringify_error(rv);
      }
      const std::string* reader = nullptr;
      for (const auto& name : names) {
        if (name.find(options->match) != std::string::npos) {
          reader = &name;
          break;
        }
      }
      if (reader) {
        SCARD_READERSTATE state{};
        state.szReader = reader->c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        rv = SCardGetStatusChange(context, 0, &state, 1);
        // Wait for changes in short slices so a reader that disappears is noticed.
        while (rv == SCARD_S_SUCCESS && !card_state_matches(state.dwEventState, options->card) &&
               remaining_ms() > 0) {
          state.dwCurrentState = state.dwEventState;
          rv = SCardGetStatusChange(context, std::min<DWORD>(remaining_ms(), 500), &state, 1);
          if (rv == SCARD_E_TIMEOUT) rv = SCARD_S_SUCCESS;
        }
        if (rv == SCARD_S_SUCCESS && card_state_matches(state.dwEventState, options->card)) {
          if (!options->quiet) std::printf("%s\n", reader->c_str());
          const int status = options->apdu.empty() ? kExitOk : send_apdu(context, *reader, options->apdu);
          SCardReleaseContext(context);
          return status;
        }
        last_problem = rv == SCARD_S_SUCCESS ? std::string("card state not reached")
                                             : std::string(pcsc_stringify_error(rv));
      }
    }
    if (remaining_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(remaining_ms(), 100)));
  }
  if (have_context) SCardReleaseContext(context);
  std::fprintf(stderr, "vx-pcsc-wait: timed out waiting for reader '%s'%s (%s)\n",
               options->match.c_str(),
               options->card == CardWanted::kPresent  ? " with a card"
               : options->card == CardWanted::kAbsent ? " without a card"
                                                      : "",
               last_problem.c_str());
  return kExitFailed;
}
