// The extra data of a container request: the fob and the INITIALIZE UPDATE exchange the key
// server binds the container's session keys to, as one compact JSON object whose members
// are in ascending byte order of their names.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vx/scp03/derive.hpp"

namespace vx::ulvo_flow {

struct ExtraData {
  std::uint8_t key_version = 0;  // from the INITIALIZE UPDATE response, written in decimal
  std::string oef;               // the identity's platform id text
  std::string uid;               // the card UID text
  std::string key_bundle_type;
  scp03::Challenge card_challenge{};
  scp03::Cryptogram card_cryptogram{};
  scp03::Challenge host_challenge{};
  std::array<std::uint8_t, 3> sequence_counter{};
  std::string station_id;
  std::string transaction_id;
};

// {"fob":{"key_version":"48","oef":"A73C","uid":"..."},"keyBundleType":"dev",
//  "scp03":{"card_challenge":"..","card_cryptogram":"..","host_challenge":"..","sequence_counter":".."},
//  "station_id":"TPS-01","transaction_id":"TPS-01-...-1700000000"}
// Byte strings in lower-case hex. Text that is not valid UTF-8 has the bad bytes replaced.
[[nodiscard]] std::string extra_data_json(const ExtraData& extra);

// "{station}-{first 8 characters of the card UID text}-{whole seconds since 1970}", 0 seconds
// for a clock before 1970.
[[nodiscard]] std::string transaction_id(std::string_view station_id, std::string_view card_uid,
                                         std::chrono::system_clock::time_point now);

}  // namespace vx::ulvo_flow
