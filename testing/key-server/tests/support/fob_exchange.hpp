// The INITIALIZE UPDATE exchange of a simulated fob, and the extra data JSON a station sends
// for it, written out by hand in the station's exact form.
#pragma once

#include <random>
#include <string>

#include "vx/key_server/scp03.hpp"

namespace vx::key_server::testing {

struct FobExchange {
  std::string uid_text = "04a1b2c3d4e5f60000aa";
  std::uint8_t key_version = 0x30;
  std::string oef = "A73C";
  Challenge host{};
  Challenge card{};
  Bytes card_cryptogram;
  Bytes sequence_counter{0x00, 0x00, 0x01};
};

// Random challenges from the seeded generator, the card cryptogram from the keys.
FobExchange simulated_exchange(const StaticKeys& keys, std::mt19937& rng);

struct ExtraOptions {
  std::string key_bundle_type = "dev";
  std::string station_id = "TPS-01";
  long long seconds = 1700000000;
};

// {"fob":{"key_version":..,"oef":..,"uid":..},"keyBundleType":..,"scp03":{..},"station_id":..,
// "transaction_id":..}
std::string extra_json(const FobExchange& exchange, const ExtraOptions& options = {});

}  // namespace vx::key_server::testing
