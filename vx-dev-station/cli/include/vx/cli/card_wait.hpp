// Finding the reader to use and waiting a short while for it and for a card on it (the
// single-run mode, where the card should already lie on the reader).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vx/station/operator_action.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::cli {

inline constexpr std::chrono::milliseconds kDefaultCardWait{5000};
inline constexpr std::chrono::milliseconds kCardPollStep{250};

// Why the wait ended without a card: what the exit status tells (no reader or no card within
// the wait: 3; a reader named ambiguously: wrong usage; interrupted; the PC/SC service).
enum class WaitEnd { NoReader, NoCard, Ambiguous, Interrupted, Service };

struct CardWaitFailure {
  WaitEnd end = WaitEnd::NoCard;
  station::ClassifiedError error;
};

// The reader `named` names among the listed ones: its exact name, its number in the list
// (1 for the first, as `readers` numbers them), or a part of its name no other listed reader
// has (letter case ignored); without a name, the reader choice rule's pick.
[[nodiscard]] std::expected<std::string, CardWaitFailure> match_reader(std::span<const std::string> listed,
                                                                       const std::optional<std::string>& named);

// Waits up to `timeout` for the reader (as match_reader finds it) and a card on it, in steps
// of kCardPollStep, checking `stop` between them; the reader's name once a card lies there.
[[nodiscard]] std::expected<std::string, CardWaitFailure> wait_for_reader_and_card(
    transport::PcscApi& api, const std::optional<std::string>& named, std::chrono::milliseconds timeout,
    const std::atomic<bool>& stop);

}  // namespace vx::cli
