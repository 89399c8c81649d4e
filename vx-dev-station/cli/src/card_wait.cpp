#include "vx/cli/card_wait.hpp"

#include <span>

#include <fmt/format.h>

#include "vx/transport/readers.hpp"

namespace vx::cli {
namespace {

namespace pcsc = transport::pcsc;

// Releases the context when the wait returns, whichever way.
class ContextGuard {
 public:
  ContextGuard(transport::PcscApi& api, transport::PcscContext context) : api_(api), context_(context) {}
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  ~ContextGuard() { api_.release_context(context_); }

 private:
  transport::PcscApi& api_;
  transport::PcscContext context_;
};

}  // namespace

std::expected<std::string, std::string> resolve_reader(transport::PcscApi& api,
                                                       const std::optional<std::string>& named) {
  if (named) return *named;
  if (auto chosen = transport::choose_reader(api)) return *chosen;
  return std::unexpected("no PC/SC reader found");
}

std::expected<void, station::ClassifiedError> wait_for_card(transport::PcscApi& api, std::string_view reader,
                                                            std::chrono::milliseconds timeout,
                                                            const std::atomic<bool>& stop) {
  using station::ErrorKind;
  const auto failed = [](ErrorKind kind, std::string text) {
    return std::unexpected(station::ClassifiedError{kind, std::move(text)});
  };
  transport::PcscContext context = 0;
  if (const auto rv = api.establish_context(pcsc::kScopeUser, context); rv != pcsc::kSuccess) {
    return failed(ErrorKind::Setup, "PC/SC context: " + transport::pcsc_describe(rv));
  }
  ContextGuard guard(api, context);
  transport::PcscReaderState state{std::string(reader), pcsc::kStateUnaware, 0};
  std::chrono::milliseconds waited{0};
  std::uint32_t step_ms = 0;  // the first look answers at once
  while (true) {
    const auto rv = api.get_status_change(context, step_ms, std::span(&state, 1));
    if (rv == pcsc::kSuccess) {
      if ((state.event_state & (pcsc::kStateUnknown | pcsc::kStateUnavailable)) != 0) {
        return failed(ErrorKind::Setup, fmt::format("reader \"{}\" not found", reader));
      }
      if ((state.event_state & pcsc::kStatePresent) != 0 && (state.event_state & pcsc::kStateMute) == 0) return {};
      state.current_state = state.event_state;
    } else if (rv != pcsc::kTimeout) {
      return failed(ErrorKind::Setup,
                    fmt::format("waiting for a card on \"{}\": {}", reader, transport::pcsc_describe(rv)));
    }
    waited += std::chrono::milliseconds(step_ms);
    if (stop.load()) return failed(ErrorKind::FobLifted, "interrupted while waiting for a card");
    if (waited >= timeout) {
      return failed(ErrorKind::FobLifted, fmt::format("no card on reader \"{}\" (waited {:g} s)", reader,
                                                      std::chrono::duration<double>(timeout).count()));
    }
    step_ms = static_cast<std::uint32_t>(kCardPollStep.count());
  }
}

}  // namespace vx::cli
