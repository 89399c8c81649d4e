/*
 * Turns the JSON text of a fob request into a FobRequest. parse_extra_data checks the outer form,
 * then fetches member after member through small helpers that test presence, type and size, and
 * the first failure ends the parse with a message naming the member. Strict mode adds rules on the
 * spelling of the text: compact JSON, lower-case hex, no leading zeros and a transaction id that
 * fits the other fields. Members that the parser does not know are let through in both modes.
 */
#include "vx/key_server/extra_data.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace vx::key_server {

namespace {

using nlohmann::json;

std::unexpected<std::string> fail(std::string_view what) { return std::unexpected("extra: " + std::string(what)); }

// The returned pointer points into the JSON document and is valid only while that document lives;
// null means the member is absent.
const json* member(const json& object, std::string_view name) {
  const auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> text_member(const json& object, std::string_view path,
                                                    std::string_view name) {
  const json* value = member(object, name);
  const std::string full = std::string(path) + std::string(name);
  if (value == nullptr) return fail(full + " is missing");
  if (!value->is_string()) return fail(full + " must be a string");
  return value->get<std::string>();
}

// Here size counts bytes, not digits: 8 asks for 16 hex digits. Upper-case digits are refused only
// in strict mode.
std::expected<Bytes, std::string> hex_member(const json& object, std::string_view path, std::string_view name,
                                             std::size_t size, bool strict) {
  auto text = text_member(object, path, name);
  if (!text) return std::unexpected(text.error());
  auto bytes = from_hex(*text);
  const std::string full = std::string(path) + std::string(name);
  if (!bytes || bytes->size() != size) {
    return fail(full + " must be " + std::to_string(size) + " bytes of hex");
  }
  if (strict && !is_lower_hex(*text)) return fail(full + " must be lower-case hex");
  return std::move(*bytes);
}

std::expected<const json*, std::string> object_member(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (value == nullptr) return fail(std::string(name) + " is missing");
  if (!value->is_object()) return fail(std::string(name) + " must be an object");
  return value;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<FobRequest, std::string> parse_extra_data(std::string_view text, bool strict) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value, which the
  // next line tests.
  const json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) return fail("not valid JSON");
  if (!root.is_object()) return fail("not a JSON object");
  // The library keeps object members sorted by name and dumps without spaces, so writing the
  // document out again reproduces the text only if it was compact and sorted. A repeated member
  // fails as well, since just one of the two is kept.
  if (strict && root.dump() != text) {
    return fail("not in compact form with members in ascending order");
  }

  FobRequest request;
  auto fob = object_member(root, "fob");
  if (!fob) return std::unexpected(fob.error());
  auto scp03 = object_member(root, "scp03");
  if (!scp03) return std::unexpected(scp03.error());

  auto key_version = text_member(**fob, "fob.", "key_version");
  if (!key_version) return std::unexpected(key_version.error());
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(key_version->data(), key_version->data() + key_version->size(), value);
  // Each test stops something different: "12a" leaves end short of the text's end, "99999999999"
  // overflows and sets ec, and "256" parses but is out of range.
  if (!all_digits(*key_version) || ec != std::errc() || end != key_version->data() + key_version->size() ||
      value > 255) {
    return fail("fob.key_version must be a decimal number 0..255");
  }
  // The size test lets a plain "0" through; "007" is refused here but read as 7 when not strict.
  if (strict && key_version->size() > 1 && key_version->front() == '0') {
    return fail("fob.key_version must be a decimal number without leading zeros");
  }
  request.key_version = static_cast<std::uint8_t>(value);

  auto oef = text_member(**fob, "fob.", "oef");
  if (!oef) return std::unexpected(oef.error());
  request.oef = *oef;

  auto uid_text = text_member(**fob, "fob.", "uid");
  if (!uid_text) return std::unexpected(uid_text.error());
  auto uid = from_hex(*uid_text);
  if (!uid || uid->empty()) return fail("fob.uid must be non-empty hex");
  if (strict && !is_lower_hex(*uid_text)) return fail("fob.uid must be lower-case hex");
  // The text is kept beside the bytes in the spelling the client sent: the transaction id check
  // below and the device certificate both use it.
  request.uid_text = *uid_text;
  request.uid = std::move(*uid);

  auto bundle = text_member(root, "", "keyBundleType");
  if (!bundle) return std::unexpected(bundle.error());
  request.key_bundle_type = *bundle;

  auto host = hex_member(**scp03, "scp03.", "host_challenge", 8, strict);
  if (!host) return std::unexpected(host.error());
  // hex_member has already made sure of exactly 8 bytes, so the copy takes the whole challenge and
  // nothing more.
  std::copy(host->begin(), host->end(), request.host_challenge.begin());
  auto card = hex_member(**scp03, "scp03.", "card_challenge", 8, strict);
  if (!card) return std::unexpected(card.error());
  std::copy(card->begin(), card->end(), request.card_challenge.begin());
  auto cryptogram = hex_member(**scp03, "scp03.", "card_cryptogram", 8, strict);
  if (!cryptogram) return std::unexpected(cryptogram.error());
  request.card_cryptogram = std::move(*cryptogram);
  auto counter = hex_member(**scp03, "scp03.", "sequence_counter", 3, strict);
  if (!counter) return std::unexpected(counter.error());
  request.sequence_counter = std::move(*counter);

  auto station = text_member(root, "", "station_id");
  if (!station) return std::unexpected(station.error());
  request.station_id = *station;
  auto transaction = text_member(root, "", "transaction_id");
  if (!transaction) return std::unexpected(transaction.error());
  request.transaction_id = *transaction;

  if (strict) {
    // Station "S1" and uid "04a1b2c3d4e5f6" give "S1-04a1b2c3-", which digits must follow. A uid
    // shorter than 4 bytes contributes all the digits it has.
    const std::string expected_start = request.station_id + "-" + request.uid_text.substr(0, 8) + "-";
    const std::string_view id = request.transaction_id;
    // The prefix test has to come first: it ensures that the id is long enough for substr, which
    // would otherwise throw. An id that ends right after the prefix fails too, as all_digits
    // refuses empty text.
    if (!id.starts_with(expected_start) || !all_digits(id.substr(expected_start.size()))) {
      return fail("transaction_id must be \"" + expected_start + "{seconds}\"");
    }
  }
  return request;
}

}  // namespace vx::key_server
