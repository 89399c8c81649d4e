// Finding the reader to use and waiting a short while for a card on it (the single-run mode,
// where the card should already lie on the reader).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vx/station/operator_action.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::cli {

inline constexpr std::chrono::milliseconds kDefaultCardWait{5000};
inline constexpr std::chrono::milliseconds kCardPollStep{250};

// The named reader, else the one the reader choice rule picks; "no PC/SC reader found".
[[nodiscard]] std::expected<std::string, std::string> resolve_reader(transport::PcscApi& api,
                                                                     const std::optional<std::string>& named);

// Returns once a card lies on `reader`. Waits up to `timeout` in steps of kCardPollStep,
// checking `stop` between them. Errors: the reader is unknown or the PC/SC service failed
// (Setup), no card came or stopped (FobLifted).
[[nodiscard]] std::expected<void, station::ClassifiedError> wait_for_card(transport::PcscApi& api,
                                                                          std::string_view reader,
                                                                          std::chrono::milliseconds timeout,
                                                                          const std::atomic<bool>& stop);

}  // namespace vx::cli
