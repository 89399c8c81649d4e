// What the card flows take from outside: the PC/SC backend (whose waits are the flows'
// retry pauses), the random sources, the key profile and the clock. Tests replace them so
// a flow runs in virtual time with recorded randomness.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "vx/scp03/channel.hpp"
#include "vx/station/card_work.hpp"
#include "vx/station/container_pool.hpp"
#include "vx/station/dev_profiles.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::journal {
class Journal;
}

namespace vx::station {

using GaChallenge = std::array<std::uint8_t, 32>;

// 32 bytes from the system's random source.
[[nodiscard]] std::expected<GaChallenge, std::string> random_ga_challenge();

// Why a flow gave up its remaining attempts.
inline constexpr std::string_view kStationClosing = "the station is closing; no further attempt";

struct FlowDeps {
  std::shared_ptr<transport::PcscApi> backend;  // nullptr: the process-wide one
  scp03::ChallengeSource host_challenge = scp03::host_challenge;
  std::function<std::expected<GaChallenge, std::string>()> ga_challenge = random_ga_challenge;
  std::function<std::expected<KeyProfile, std::string>()> a73c_profile = load_a73c_profile;
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // True once the station is closing: a running flow starts no further attempt.
  std::function<bool()> stopping = [] { return card_work().stop_requested(); };
  // The production journal every operation is recorded in; nullptr records nothing (tests).
  std::shared_ptr<journal::Journal> journal;
  // Set when the journal could not be opened: no card work starts, and this is the error.
  std::string journal_unavailable;
  // The station's container pool (one per station, shared by its threads); nullptr: one for
  // each call over `journal` (see container_pool()).
  std::shared_ptr<ContainerPool> pool;

  [[nodiscard]] std::shared_ptr<transport::PcscApi> pcsc() const {
    return backend ? backend : transport::pcsc_backend();
  }
  [[nodiscard]] std::shared_ptr<ContainerPool> container_pool() const {
    return pool ? pool : std::make_shared<ContainerPool>(journal, journal_unavailable);
  }
};

// The A73C profile's keys for the calling thread (a73c_profile, then open_key_set): a flow
// gets them before any card work, so that a profile or token fault never reaches a fob.
[[nodiscard]] inline std::expected<std::unique_ptr<scp03::StaticKeySet>, std::string> a73c_keys(const FlowDeps& deps) {
  auto profile = deps.a73c_profile();
  if (!profile) return std::unexpected(std::move(profile.error()));
  return open_key_set(*profile);
}

}  // namespace vx::station
