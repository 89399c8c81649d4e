/*
 * Writes the server's Behaviour settings as JSON and applies JSON patches to them. Small name
 * tables tie enumerators to their text in both directions, so output and patches share one
 * spelling. A patch is read into a copy of the settings by a Patcher, which checks each member,
 * notes the names it was asked for and keeps the first error. Nested container and failure objects
 * get a Patcher of their own, whose error is handed up to the outer one. Unknown names are looked
 * for after the readers have run, and the copy replaces the live settings only if no error was
 * kept.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <type_traits>
#include <vector>
#include <utility>

#include "vx/key_server/behaviour.hpp"

namespace vx::key_server {

namespace {

using nlohmann::json;

// A fixed table of enumerator and text, searched from the front. An enumerator left out of its
// table prints as "?" and can't be set by a patch.
template <typename E, std::size_t N>
using Names = std::array<std::pair<E, std::string_view>, N>;

// These names are the member names inside "failures" and "delays_ms", and through parse_endpoint
// also the ENDPOINT part of --fail and --delay.
constexpr Names<Endpoint, 5> kEndpointNames{{{Endpoint::kPasswordGrant, "password-grant"},
                                              {Endpoint::kRefreshGrant, "refresh-grant"},
                                              {Endpoint::kSeeds, "seeds"},
                                              {Endpoint::kContainers, "containers"},
                                              {Endpoint::kUsage, "usage"}}};
constexpr Names<ContainerHeaders, 4> kHeaderNames{{{ContainerHeaders::kPrimary, "primary"},
                                                   {ContainerHeaders::kFallback, "fallback"},
                                                   {ContainerHeaders::kNone, "none"},
                                                   {ContainerHeaders::kNonPrintable, "non-printable"}}};
constexpr Names<SeedAnswer, 7> kSeedNames{{{SeedAnswer::kNormal, "normal"},
                                           {SeedAnswer::kEmptySeed, "empty-seed"},
                                           {SeedAnswer::kNumericSeed, "numeric-seed"},
                                           {SeedAnswer::kNoSeedUuid, "no-seed-uuid"},
                                           {SeedAnswer::kEmptySeedUuid, "empty-seed-uuid"},
                                           {SeedAnswer::kNotJson, "not-json"},
                                           {SeedAnswer::kTrailingGarbage, "trailing-garbage"}}};
constexpr Names<PrivateKeyBlob, 4> kBlobNames{{{PrivateKeyBlob::kNormal, "normal"},
                                               {PrivateKeyBlob::kWrongDek, "wrong-dek"},
                                               {PrivateKeyBlob::kPaddingAt31, "padding-at-31"},
                                               {PrivateKeyBlob::kShort, "short"}}};
constexpr Names<SignatureForm, 2> kFormNames{{{SignatureForm::kPkcs1, "pkcs1"},
                                              {SignatureForm::kRawDigest, "raw-digest"}}};

// The "?" for a value without an entry is for display; value_of finds no match for it in these
// tables.
template <typename E, std::size_t N>
std::string_view name_of(const Names<E, N>& names, E value) {
  for (const auto& [e, name] : names) {
    if (e == value) return name;
  }
  return "?";
}

// The match is exact and case-sensitive: "seeds" is found, "Seeds" gives nullopt.
template <typename E, std::size_t N>
std::optional<E> value_of(const Names<E, N>& names, std::string_view text) {
  for (const auto& [e, name] : names) {
    if (name == text) return e;
  }
  return std::nullopt;
}

// Joins the names for error messages; kFormNames gives "pkcs1, raw-digest".
template <typename E, std::size_t N>
std::string choices(const Names<E, N>& names) {
  std::string out;
  for (const auto& entry : names) out += (out.empty() ? "" : ", ") + std::string(entry.second);
  return out;
}

// Reads one member of a patch into its field, with the checks that member needs.
class Patcher {
 public:
  // Keeps a reference to the object, so the JSON must outlive the Patcher. The path goes in front
  // of the key in errors: "container." and "private_key" give "container.private_key must be one
  // of ...".
  explicit Patcher(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

  // Empty as long as all has gone well. The readers return nothing, so callers must look here when
  // they are done.
  std::string error;

  // As in the other readers, an absent member leaves the field as it was, which lets a patch name
  // just the settings it changes.
  void boolean(std::string_view key, bool& field) {
    if (const json* v = find(key)) {
      if (!v->is_boolean()) return fail(key, "must be true or false");
      field = v->get<bool>();
    }
  }
  // The range is tested on the wide type before the cast to the field's own type, so min and max
  // must fit that type. With 100..599 a value of 700 is refused, and so is 200.0, which JSON
  // parsing stores as a float.
  void integer(std::string_view key, long long min, long long max, auto& field) {
    if (const json* v = find(key)) {
      if (!v->is_number_integer()) return fail(key, "must be an integer");
      const auto value = v->get<long long>();
      if (value < min || value > max) {
        return fail(key, "must be in " + std::to_string(min) + ".." + std::to_string(max));
      }
      field = static_cast<std::remove_reference_t<decltype(field)>>(value);
    }
  }
  void text(std::string_view key, std::string& field) {
    if (const json* v = find(key)) {
      if (!v->is_string()) return fail(key, "must be a string");
      field = v->get<std::string>();
    }
  }
  template <typename E, std::size_t N>
  void choice(std::string_view key, const Names<E, N>& names, E& field) {
    if (const json* v = find(key)) {
      // A value that is not a string and a string that is not in the table both end as nullopt, so
      // they share one message listing the choices.
      const auto value = v->is_string() ? value_of(names, v->get<std::string>()) : std::nullopt;
      if (!value) return fail(key, "must be one of " + choices(names));
      field = *value;
    }
  }
  // Reads through integer() by way of a plain number. If the member is absent or refused, value
  // still holds the old count and writing it back changes nothing. The upper limit is ten years of
  // 365 days, 315360000 seconds.
  void seconds(std::string_view key, std::chrono::seconds& field) {
    long long value = field.count();
    integer(key, 1, 10LL * 365 * 24 * 3600, value);
    field = std::chrono::seconds(value);
  }

  // Notes the key even if the object lacks it. Every setting has to be looked up through here, or
  // check_unknown() would reject it as a typo.
  const json* find(std::string_view key) {
    seen_.emplace_back(key);
    const auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }
  // Any member no reader asked for is an error, so a typo never passes silently.
  void check_unknown() {
    // Has to run after the last reader, because it compares against the names collected by find()
    // so far.
    for (const auto& [key, value] : object_.items()) {
      if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) fail(key, "is not a setting");
    }
  }
  // Only the first error is kept, so later ones can't hide the cause. An empty key means that what
  // is already a full message, such as "failures.seeds.status must be in 100..599" from a nested
  // Patcher, and it gets no second prefix.
  void fail(std::string_view key, std::string_view what) {
    if (!error.empty()) return;
    error = key.empty() ? std::string(what) : path_ + std::string(key) + " " + std::string(what);
  }

 private:
  const json& object_;
  std::string path_;
  std::vector<std::string> seen_;
};

// Merges by endpoint: one that is not named keeps its failure, null removes it, and an object
// replaces it.
void patch_failures(Patcher& top, std::map<Endpoint, InjectedFailure>& failures) {
  const json* v = top.find("failures");
  if (v == nullptr) return;
  if (!v->is_object()) return top.fail("failures", "must be an object keyed by endpoint");
  for (const auto& [key, entry] : v->items()) {
    const auto endpoint = parse_endpoint(key);
    // Returning halfway may leave earlier endpoints already changed. That does no harm because the
    // map belongs to the copy that apply_behaviour_patch drops on error.
    if (!endpoint) return top.fail("failures." + key, "is not an endpoint (" + choices(kEndpointNames) + ")");
    if (entry.is_null()) {
      failures.erase(*endpoint);
      continue;
    }
    if (!entry.is_object()) return top.fail("failures." + key, "must be an object or null");
    // Starts from the defaults, not from the failure in force, so members left out of the entry go
    // back to their defaults.
    InjectedFailure failure;
    Patcher patcher(entry, "failures." + key + ".");
    patcher.integer("status", 100, 599, failure.status);
    patcher.text("body", failure.body);
    // -1 is also what --fail passes when no COUNT is given, for a failure on every call.
    patcher.integer("remaining", -1, 1000000, failure.remaining);
    patcher.check_unknown();
    if (!patcher.error.empty()) return top.fail("", patcher.error);
    failures[*endpoint] = failure;
  }
}

// Merges by endpoint like patch_failures, but here 0 is what removes an entry, so the map never
// gets a zero delay from a patch.
void patch_delays(Patcher& top, std::map<Endpoint, std::chrono::milliseconds>& delays) {
  const json* v = top.find("delays_ms");
  if (v == nullptr) return;
  if (!v->is_object()) return top.fail("delays_ms", "must be an object keyed by endpoint");
  for (const auto& [key, entry] : v->items()) {
    const auto endpoint = parse_endpoint(key);
    if (!endpoint) return top.fail("delays_ms." + key, "is not an endpoint (" + choices(kEndpointNames) + ")");
    // The type test must come first: get<long long>() throws on a string or an object, and the
    // short circuit keeps it from being reached.
    if (!entry.is_number_integer() || entry.get<long long>() < 0 || entry.get<long long>() > 600000) {
      return top.fail("delays_ms." + key, "must be milliseconds 0..600000");
    }
    const auto ms = std::chrono::milliseconds(entry.get<long long>());
    if (ms.count() == 0) {
      delays.erase(*endpoint);
    } else {
      delays[*endpoint] = ms;
    }
  }
}

// Changes just the named members of the faults in force, unlike a failure entry, which is replaced
// whole.
void patch_container(Patcher& top, ContainerFaults& faults) {
  const json* v = top.find("container");
  if (v == nullptr) return;
  if (!v->is_object()) return top.fail("container", "must be an object");
  Patcher patcher(*v, "container.");
  patcher.boolean("bad_signature", faults.bad_signature);
  patcher.boolean("wrong_session_keys", faults.wrong_session_keys);
  patcher.boolean("wrong_payload_key", faults.wrong_payload_key);
  patcher.choice("private_key", kBlobNames, faults.private_key);
  patcher.choice("signature_form", kFormNames, faults.signature_form);
  patcher.integer("checksum_algorithm", 0, 3, faults.checksum_algorithm);
  patcher.integer("field_count", 0, static_cast<long long>(kFieldCount), faults.field_count);
  patcher.integer("unknown_fields", 0, 100, faults.unknown_fields);
  patcher.check_unknown();
  // The nested message already carries its "container." path, hence the empty key.
  if (!patcher.error.empty()) top.fail("", patcher.error);
}

}  // namespace

std::string_view endpoint_name(Endpoint endpoint) { return name_of(kEndpointNames, endpoint); }
std::optional<Endpoint> parse_endpoint(std::string_view name) { return value_of(kEndpointNames, name); }

json behaviour_to_json(const Behaviour& b) {
  // Made as an object explicitly, so that an empty map prints as {} and not as null.
  json failures = json::object();
  for (const auto& [endpoint, failure] : b.failures) {
    failures[std::string(endpoint_name(endpoint))] = {
        {"status", failure.status}, {"body", failure.body}, {"remaining", failure.remaining}};
  }
  json delays = json::object();
  for (const auto& [endpoint, delay] : b.delays) delays[std::string(endpoint_name(endpoint))] = delay.count();
  const ContainerFaults& c = b.container;
  // nlohmann::json turns a braced list into an object when each element is a pair that starts with
  // a string. An element of another shape would turn the whole list into an array.
  return {
      {"access_token_lifetime_s", b.lifetimes.access.count()},
      {"refresh_token_lifetime_s", b.lifetimes.refresh.count()},
      {"issue_refresh_tokens", b.issue_refresh_tokens},
      {"refresh_omits_refresh_token", b.refresh_omits_refresh_token},
      {"refresh_omits_access_token", b.refresh_omits_access_token},
      {"omit_expires_in", b.omit_expires_in},
      {"seed_status", b.seed_status},
      {"seed_answer", name_of(kSeedNames, b.seed_answer)},
      {"seed_text", b.seed_text ? json(*b.seed_text) : json(nullptr)},
      {"container",
       {{"bad_signature", c.bad_signature},
        {"wrong_session_keys", c.wrong_session_keys},
        {"wrong_payload_key", c.wrong_payload_key},
        {"private_key", name_of(kBlobNames, c.private_key)},
        {"signature_form", name_of(kFormNames, c.signature_form)},
        {"checksum_algorithm", c.checksum_algorithm},
        {"field_count", c.field_count},
        {"unknown_fields", c.unknown_fields}}},
      {"container_headers", name_of(kHeaderNames, b.container_headers)},
      {"check_card_cryptogram", b.check_card_cryptogram},
      {"strict_extra", b.strict_extra},
      {"usage_status", b.usage_status},
      {"usage_body", b.usage_body},
      {"failures", failures},
      {"delays_ms", delays},
  };
}

std::expected<void, std::string> apply_behaviour_patch(Behaviour& behaviour, const json& patch) {
  if (!patch.is_object()) return std::unexpected("behaviour patch must be a JSON object");
  // All work is done on a copy, so a patch applies whole or not at all: {"strict_extra": true,
  // "seed_status": 700} fails on the status and leaves strict_extra unchanged too.
  Behaviour next = behaviour;
  Patcher p(patch, "");
  p.seconds("access_token_lifetime_s", next.lifetimes.access);
  p.seconds("refresh_token_lifetime_s", next.lifetimes.refresh);
  p.boolean("issue_refresh_tokens", next.issue_refresh_tokens);
  p.boolean("refresh_omits_refresh_token", next.refresh_omits_refresh_token);
  p.boolean("refresh_omits_access_token", next.refresh_omits_access_token);
  p.boolean("omit_expires_in", next.omit_expires_in);
  p.integer("seed_status", 100, 599, next.seed_status);
  p.choice("seed_answer", kSeedNames, next.seed_answer);
  // Read by hand because it has three cases: absent keeps the current text, null goes back to
  // sending the real seed, and a string replaces it.
  if (const json* v = p.find("seed_text")) {
    if (v->is_null()) {
      next.seed_text.reset();
    } else if (v->is_string()) {
      next.seed_text = v->get<std::string>();
    } else {
      p.fail("seed_text", "must be a string or null");
    }
  }
  patch_container(p, next.container);
  p.choice("container_headers", kHeaderNames, next.container_headers);
  p.boolean("check_card_cryptogram", next.check_card_cryptogram);
  p.boolean("strict_extra", next.strict_extra);
  p.integer("usage_status", 100, 599, next.usage_status);
  p.text("usage_body", next.usage_body);
  patch_failures(p, next.failures);
  patch_delays(p, next.delays);
  // A new setting must be read above this line, or its name is reported as unknown.
  p.check_unknown();
  // The readers carry on after an error, so this one test covers them all, including the nested
  // ones.
  if (!p.error.empty()) return std::unexpected(p.error);
  behaviour = std::move(next);
  return {};
}

}  // namespace vx::key_server
