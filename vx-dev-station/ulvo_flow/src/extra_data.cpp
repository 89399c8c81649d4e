/*
 * Builds the JSON text of fob, SCP03 and station data that goes to the key server, and the
 * transaction id that is one of its members.
 */
#include "vx/ulvo_flow/extra_data.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vx/base/hex.hpp"

namespace vx::ulvo_flow {

std::string extra_data_json(const ExtraData& extra) {
  // nlohmann::json keeps object members in a std::map: ascending byte order of the names,
  // which is the order the key server expects.
  const nlohmann::json object = {
      {"fob", {{"key_version", std::to_string(extra.key_version)}, {"oef", extra.oef}, {"uid", extra.uid}}},
      {"keyBundleType", extra.key_bundle_type},
      {"scp03",
       {{"card_challenge", hex::encode(extra.card_challenge)},
        {"card_cryptogram", hex::encode(extra.card_cryptogram)},
        {"host_challenge", hex::encode(extra.host_challenge)},
        {"sequence_counter", hex::encode(extra.sequence_counter)}}},
      {"station_id", extra.station_id},
      {"transaction_id", extra.transaction_id},
  };
  // Indent -1 gives one line without added spaces, and non-ASCII text stays as UTF-8. Invalid
  // UTF-8 becomes the replacement character, where the default handler would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string transaction_id(std::string_view station_id, std::string_view card_uid,
                           std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Station "ST1", card UID "04A1B2C3D4E5F6" and second 1700000000 give "ST1-04A1B2C3-1700000000".
  // A UID shorter than 8 characters is used whole, and a clock before 1970 counts as 0.
  return fmt::format("{}-{}-{}", station_id, card_uid.substr(0, 8), seconds < 0 ? 0 : seconds);
}

}  // namespace vx::ulvo_flow
