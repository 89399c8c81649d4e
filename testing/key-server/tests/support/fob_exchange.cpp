/*
 * Plays a key exchange between a station and a simulated card, then writes the JSON that describes
 * it. simulated_exchange draws both challenges, derives session keys from them and computes the
 * card cryptogram with the session MAC key; extra_json prints the result together with the
 * station's options.
 */
#include "support/fob_exchange.hpp"

#include <gtest/gtest.h>

namespace vx::key_server::testing {

FobExchange simulated_exchange(const StaticKeys& keys, std::mt19937& rng) {
  FobExchange exchange;
  // Drawn as int because the standard distribution does not support 8-bit types. The host
  // challenge is drawn first, so an equal generator state gives an equal exchange.
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : exchange.host) b = static_cast<std::uint8_t>(byte(rng));
  for (auto& b : exchange.card) b = static_cast<std::uint8_t>(byte(rng));
  auto session = derive_session_keys(keys, exchange.host, exchange.card);
  EXPECT_TRUE(session.has_value());
  auto cryptogram = card_cryptogram(session->s_mac.view(), exchange.host, exchange.card);
  EXPECT_TRUE(cryptogram.has_value());
  exchange.card_cryptogram = *cryptogram;
  return exchange;
}

std::string extra_json(const FobExchange& e, const ExtraOptions& o) {
  // Adds quotes but escapes nothing, so the texts must not contain quotes or backslashes.
  auto q = [](const std::string& text) { return "\"" + text + "\""; };
  // The key version is sent as decimal text, 0x30 as "48". With the defaults the transaction id is
  // TPS-01-04a1b2c3-1700000000.
  return std::string("{") +                                                  //
         "\"fob\":{\"key_version\":" + q(std::to_string(e.key_version)) +    //
         ",\"oef\":" + q(e.oef) + ",\"uid\":" + q(e.uid_text) + "}" +        //
         ",\"keyBundleType\":" + q(o.key_bundle_type) +                      //
         ",\"scp03\":{\"card_challenge\":" + q(to_hex(e.card)) +             //
         ",\"card_cryptogram\":" + q(to_hex(e.card_cryptogram)) +            //
         ",\"host_challenge\":" + q(to_hex(e.host)) +                        //
         ",\"sequence_counter\":" + q(to_hex(e.sequence_counter)) + "}" +    //
         ",\"station_id\":" + q(o.station_id) +                              //
         ",\"transaction_id\":" + q(o.station_id + "-" + e.uid_text.substr(0, 8) + "-" + std::to_string(o.seconds)) +
         "}";
}

}  // namespace vx::key_server::testing
