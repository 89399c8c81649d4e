// The container request's extra data: the fob and the INITIALIZE UPDATE exchange the
// container must be bound to, sent by the station as a compact JSON object.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vx/key_server/bytes.hpp"
#include "vx/key_server/scp03.hpp"

namespace vx::key_server {

struct FobRequest {
  std::uint8_t key_version = 0;
  std::string oef;
  std::string uid_text;  // as sent, hex
  Bytes uid;
  std::string key_bundle_type;
  Challenge host_challenge{};
  Challenge card_challenge{};
  Bytes card_cryptogram;   // 8 bytes
  Bytes sequence_counter;  // 3 bytes
  std::string station_id;
  std::string transaction_id;
};

// Strict mode also insists on the station's exact form: members in ascending byte order
// without white space (the text equals its own canonical dump), lower-case hex, a key
// version without leading zeros, and a transaction id "{station}-{uid[0..8]}-{seconds}".
// Errors are one line naming the member at fault, e.g. "extra: scp03.host_challenge must
// be 8 bytes of hex".
[[nodiscard]] std::expected<FobRequest, std::string> parse_extra_data(std::string_view text, bool strict);

}  // namespace vx::key_server
