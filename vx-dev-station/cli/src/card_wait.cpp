/*
 * Finds a PC/SC reader and waits until a card lies on it, returning the reader's name or a failure
 * that says how the wait ended. The wait opens a context, lists the readers and passes the list to
 * the matching function until one fits, then polls that reader's state in short steps. Reader and
 * card share one time budget, so time spent waiting for a reader to be plugged in is no longer
 * there for the card. A reader that goes away sends the loop back to listing.
 */
#include "vx/cli/card_wait.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "vx/transport/readers.hpp"

namespace vx::cli {
namespace {

namespace pcsc = transport::pcsc;
using station::ErrorKind;

// Releases the context when the wait returns, whichever way.
class ContextGuard {
 public:
  ContextGuard(transport::PcscApi& api, transport::PcscContext context) : api_(api), context_(context) {}
  // A copy would release the same context a second time.
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  ~ContextGuard() { api_.release_context(context_); }

 private:
  transport::PcscApi& api_;
  transport::PcscContext context_;
};

std::unexpected<CardWaitFailure> failed(WaitEnd end, ErrorKind kind, std::string text) {
  return std::unexpected(CardWaitFailure{end, {kind, std::move(text)}});
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string seconds(std::chrono::milliseconds timeout) {
  // The g format drops trailing zeros: 1500 ms gives "1.5 s", 30000 ms gives "30 s".
  return fmt::format("{:g} s", std::chrono::duration<double>(timeout).count());
}

}  // namespace

// Tries the exact name, then a number, then a part of the name in either case; the first rule that
// applies decides.
std::expected<std::string, CardWaitFailure> match_reader(std::span<const std::string> listed,
                                                         const std::optional<std::string>& named) {
  if (!named) {
    if (auto picked = transport::pick_reader(listed)) return *picked;
    return failed(WaitEnd::NoReader, ErrorKind::Setup, "no PC/SC reader found");
  }
  if (std::find(listed.begin(), listed.end(), *named) != listed.end()) return *named;
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(named->data(), named->data() + named->size(), number);
  // Only a text that is digits to its end counts as a number, so "2nd" goes on to the name search.
  // Numbers start at 1: with three readers "2" gives listed[1], while "0" and "4" fail here and
  // are never tried as part of a name.
  if (error == std::errc() && end == named->data() + named->size()) {
    if (number >= 1 && number <= listed.size()) return listed[number - 1];
    return failed(WaitEnd::NoReader, ErrorKind::Setup, fmt::format("no reader number {} (readers: {})", *named,
                                                                    listed.size()));
  }
  std::vector<std::string> matches;
  const std::string part = lower(*named);
  for (const std::string& reader : listed) {
    if (lower(reader).find(part) != std::string::npos) matches.push_back(reader);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    return failed(WaitEnd::Ambiguous, ErrorKind::Setup,
                  fmt::format("--reader \"{}\" names {} readers: {}", *named, matches.size(),
                              transport::format_reader_list(matches)));
  }
  return failed(WaitEnd::NoReader, ErrorKind::Setup, fmt::format("reader \"{}\" not found", *named));
}

std::expected<std::string, CardWaitFailure> wait_for_reader_and_card(transport::PcscApi& api,
                                                                     const std::optional<std::string>& named,
                                                                     std::chrono::milliseconds timeout,
                                                                     const std::atomic<bool>& stop) {
  transport::PcscContext context = 0;
  if (const auto rv = api.establish_context(pcsc::kScopeUser, context); rv != pcsc::kSuccess) {
    return failed(WaitEnd::Service, ErrorKind::Setup, "PC/SC context: " + transport::pcsc_describe(rv));
  }
  // Made only once the context is established, so every return below releases it and the one above
  // has nothing to release.
  ContextGuard guard(api, context);
  std::chrono::milliseconds waited{0};
  std::optional<std::string> reader;
  transport::PcscReaderState state;
  bool first_look = true;  // of a reader just found: it answers at once
  while (true) {
    if (!reader) {
      auto listed = transport::list_readers(api, context);
      // Any listing error but a service failure counts as an empty list, so the loop keeps looking
      // for a reader.
      if (!listed && listed.error().kind == transport::ReaderError::Kind::Service) {
        return failed(WaitEnd::Service, ErrorKind::Setup, listed.error().text());
      }
      const std::span<const std::string> names = listed ? std::span<const std::string>(*listed) : std::span<const std::string>();
      auto matched = match_reader(names, named);
      if (matched) {
        reader = std::move(*matched);
        // Starting from the unaware state makes the first query report what is on the reader now,
        // not wait for a change.
        state = transport::PcscReaderState{*reader, pcsc::kStateUnaware, 0};
        first_look = true;
      } else if (matched.error().end != WaitEnd::NoReader) {
        // Only a missing reader is worth waiting for; an ambiguous name ends the wait at once.
        return std::unexpected(std::move(matched.error()));
      } else if (waited >= timeout) {
        matched.error().error.text += fmt::format(" (waited {})", seconds(timeout));
        return std::unexpected(std::move(matched.error()));
      }
    }
    if (reader) {
      const std::uint32_t step_ms = first_look ? 0 : static_cast<std::uint32_t>(kCardPollStep.count());
      const auto rv = api.get_status_change(context, step_ms, std::span(&state, 1));
      if (rv == pcsc::kSuccess) {
        if ((state.event_state & (pcsc::kStateUnknown | pcsc::kStateUnavailable)) != 0) {
          reader.reset();  // unplugged meanwhile: looked for again
        } else if ((state.event_state & pcsc::kStatePresent) != 0 && (state.event_state & pcsc::kStateMute) == 0) {
          // A card that is present but mute does not count, and the wait goes on.
          return *reader;
        } else {
          // The state just seen becomes the baseline, so the next call blocks until something
          // differs from it.
          state.current_state = state.event_state;
        }
      } else if (rv != pcsc::kTimeout) {
        // A timeout only means that nothing changed during this step; any other code ends the
        // wait.
        return failed(WaitEnd::Service, ErrorKind::Setup,
                      fmt::format("waiting for a card on \"{}\": {}", *reader, transport::pcsc_describe(rv)));
      }
      // Adds the step asked for, not time measured on a clock; the first look adds 0.
      waited += std::chrono::milliseconds(step_ms);
      first_look = false;
    } else {
      api.sleep_for(kCardPollStep);
      waited += kCardPollStep;
    }
    // Checked after the look at the reader, so a card found in the same pass still wins over the
    // stop request.
    if (stop.load()) return failed(WaitEnd::Interrupted, ErrorKind::FobLifted, "interrupted while waiting for a card");
    // Comes after at least one look, so with a timeout of 0 a card already on the reader is still
    // found.
    if (reader && waited >= timeout) {
      return failed(WaitEnd::NoCard, ErrorKind::FobLifted,
                    fmt::format("no card on reader \"{}\" (waited {})", *reader, seconds(timeout)));
    }
  }
}

}  // namespace vx::cli
