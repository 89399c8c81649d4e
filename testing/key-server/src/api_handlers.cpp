// The key server calls: seeds, containers, usage reports.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "server_core.hpp"
#include "vx/key_server/container_key.hpp"
#include "vx/key_server/crypto.hpp"
#include "vx/key_server/extra_data.hpp"
#include "vx/key_server/fob_container.hpp"

namespace vx::key_server {

using nlohmann::json;

namespace {

// Every form but kNormal spoils the answer in one way, so a client can be tested against each.
// kNotJson with seed "ab" sends "seed=ab", and kTrailingGarbage sends a whole object followed by "
// x", which a parser that stops after the first value would still accept.
std::string seed_body(SeedAnswer form, const std::string& seed, const std::string& uuid) {
  switch (form) {
    case SeedAnswer::kNormal: return json{{"seed", seed}, {"seedUUID", uuid}}.dump();
    case SeedAnswer::kEmptySeed: return json{{"seed", ""}, {"seedUUID", uuid}}.dump();
    case SeedAnswer::kNumericSeed: return json{{"seed", 12345}, {"seedUUID", uuid}}.dump();
    case SeedAnswer::kNoSeedUuid: return json{{"seed", seed}}.dump();
    case SeedAnswer::kEmptySeedUuid: return json{{"seed", seed}, {"seedUUID", ""}}.dump();
    case SeedAnswer::kNotJson: return "seed=" + seed;
    case SeedAnswer::kTrailingGarbage: return json{{"seed", seed}, {"seedUUID", uuid}}.dump() + " x";
  }
  // Reached when form matches none of the cases above; the body is then empty.
  return {};
}

// A form body on a POST or PUT of the key server API.
std::optional<Answer> check_form_type(const Incoming& request) {
  if (is_form_content_type(request.content_type)) return std::nullopt;
  return error_answer(415, "Content-Type must be application/x-www-form-urlencoded");
}

}  // namespace

Answer ServerCore::seeds(const Incoming& request) {
  // An injected answer ends the call before the token and the form are looked at, so such a
  // failure shows even for a request that would be refused.
  if (auto injected = enter(Endpoint::kSeeds)) return *injected;
  if (auto refused = check_token(request, Endpoint::kSeeds)) return *refused;
  if (auto refused = check_form_type(request)) return *refused;

  // The 16 random bytes are the seed, and the UUID is the key under which containers() later looks
  // it up.
  auto value = random_bytes(16);
  auto uuid = new_uuid();
  if (!value || !uuid) return error_answer(500, "random source failed");
  Secret seed_value(*value);
  // The plain buffer is overwritten as soon as seed_value has been made from it; the code below
  // reads the seed through seed_value.view().
  wipe(*value);
  auto key = derive_container_key(options_.seed_prefix, seed_value.view());
  if (!key) return error_answer(500, "container key derivation failed");
  // Made before the insert below, which moves seed_value away.
  std::string text = seed_text(seed_value.view());

  // Taken only after the key derivation, so other calls don't wait for it. It covers both seeds_
  // and behaviour_.
  const std::lock_guard lock(mutex_);
  // The seed is stored whatever form the answer takes, so its UUID works in containers() even if
  // the body hides or spoils it.
  seeds_.insert_or_assign(*uuid, Seed{std::move(seed_value), std::move(*key)});
  Answer answer;
  answer.status = behaviour_.seed_status;
  // A configured seed_text changes only what is sent. The stored container key still comes from
  // the random seed.
  answer.body = seed_body(behaviour_.seed_answer, behaviour_.seed_text.value_or(text), *uuid);
  answer.summary = "seedUUID=" + *uuid;
  // value_or gave the body its own string, so wiping text leaves the answer intact.
  wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  return answer;
}

// Checks the form fields in a fixed order, fetches the key stored by seeds(), optionally proves
// that the fob holds the bundle's keys, then builds the container and remembers it for usage().
Answer ServerCore::containers(const Incoming& request) {
  if (auto injected = enter(Endpoint::kContainers)) return *injected;
  if (auto refused = check_token(request, Endpoint::kContainers)) return *refused;
  if (auto refused = check_form_type(request)) return *refused;
  auto form = parse_form(request.body);
  if (!form) return error_answer(400, form.error());

  // Every answer below is recorded with the request.
  auto answer_with = [&](Answer answer) {
    // Takes mutex_ itself, so each locked block below is closed before this is called.
    const std::lock_guard lock(mutex_);
    log_.last_container_request = ContainerRequest{request.body, form->fields, answer.status};
    return answer;
  };

  const auto type_id = form->get("typeID");
  const auto seed_uuid = form->get("seedUUID");
  const auto product_serial = form->get("productSerial");
  const auto extra = form->get("extra");
  if (!type_id) return answer_with(error_answer(400, "typeID is required"));
  if (*type_id != options_.container_type_id) return answer_with(error_answer(400, "unknown typeID '" + *type_id + "'"));
  if (!seed_uuid) return answer_with(error_answer(400, "seedUUID is required"));
  if (!extra || extra->empty()) {
    return answer_with(error_answer(400, "extra is required: the fob's INITIALIZE UPDATE exchange"));
  }

  // One snapshot of the settings serves the whole request, so a change made meanwhile can't mix
  // old and new values.
  Behaviour behaviour;
  Secret container_key;
  {
    const std::lock_guard lock(mutex_);
    if (const auto seed = seeds_.find(*seed_uuid); seed != seeds_.end()) {
      // A clone leaves the stored entry in place, so the same seedUUID can serve further requests
      // and the key stays usable after the lock is released.
      container_key = seed->second.container_key.clone();
    }
    behaviour = behaviour_;
  }
  // container_key starts empty and is filled only by a successful lookup, so empty means the UUID
  // was not found.
  if (container_key.empty()) return answer_with(error_answer(400, "unknown seedUUID '" + *seed_uuid + "'"));

  auto fob = parse_extra_data(*extra, behaviour.strict_extra);
  if (!fob) return answer_with(error_answer(400, fob.error()));
  const auto bundle = options_.key_bundles.find(fob->key_bundle_type);
  if (bundle == options_.key_bundles.end()) {
    return answer_with(error_answer(400, "unknown keyBundleType '" + fob->key_bundle_type + "'"));
  }
  // Recomputes the cryptogram from the bundle's static keys and the two challenges. A mismatch
  // answers 422, which sets it apart from the 400 for malformed or unknown fields.
  if (behaviour.check_card_cryptogram) {
    auto session = derive_session_keys(bundle->second, fob->host_challenge, fob->card_challenge);
    if (!session) return answer_with(error_answer(500, session.error()));
    auto expected = card_cryptogram(session->s_mac.view(), fob->host_challenge, fob->card_challenge);
    if (!expected) return answer_with(error_answer(500, expected.error()));
    // CRYPTO_memcmp takes the same time wherever the bytes differ; its result tells only equal
    // from unequal.
    if (CRYPTO_memcmp(expected->data(), fob->card_cryptogram.data(), expected->size()) != 0) {
      return answer_with(error_answer(422, "card cryptogram does not match key bundle '" + bundle->first + "'"));
    }
  }

  auto uuid = new_uuid();
  auto cid_bytes = random_bytes(32);
  if (!uuid || !cid_bytes) return answer_with(error_answer(500, "random source failed"));
  const std::string cid = to_hex(*cid_bytes);
  std::uint32_t sequence = 0;
  {
    const std::lock_guard lock(mutex_);
    // Read and raised under the lock, so two requests at once get different numbers. If the build
    // below fails, its number is not given back.
    sequence = next_sequence_++;
  }
  // Holds pointers to the bundle, the key, the signer and the PKI, so these must stay alive until
  // build_fob_container returns.
  ContainerMaterials materials{&bundle->second, &container_key, &signer_, &pki_, cid, 0, sequence};
  // "0x0900" loses its prefix and becomes the bytes 09 and 00, giving 0x09 << 8 | 0x00 = 0x0900. A
  // type ID without "0x", or not of four hex digits after it, leaves type_word at its initial
  // value.
  if (auto word = from_hex(options_.container_type_id.starts_with("0x") ? options_.container_type_id.substr(2) : "");
      word && word->size() == 2) {
    materials.type_word = static_cast<std::uint16_t>((*word)[0] << 8 | (*word)[1]);
  }
  auto built = build_fob_container(*fob, materials, behaviour.container);
  if (!built) return answer_with(error_answer(500, "container: " + built.error()));

  {
    // Recorded only after a successful build, so usage() never finds a container that failed. A
    // missing productSerial is stored as an empty string.
    const std::lock_guard lock(mutex_);
    issued_.push_back(IssuedContainer{*uuid, cid, *seed_uuid, product_serial.value_or(""), fob->uid_text,
                                      built->fesn, built->spid, false});
  }
  Answer answer;
  answer.content_type = "application/octet-stream";
  answer.body.assign(built->bytes.begin(), built->bytes.end());
  answer.summary = "containerUUID=" + *uuid + ", productSerial='" + product_serial.value_or("<absent>") +
                   "', " + std::to_string(built->bytes.size()) + " bytes";
  // kPrimary and kFallback send the same two values under different header names. kNonPrintable
  // appends a control byte to each value.
  switch (behaviour.container_headers) {
    case ContainerHeaders::kPrimary:
      answer.headers = {{"containeruuid", *uuid}, {"cryptodatacontainerid", cid}};
      break;
    case ContainerHeaders::kFallback:
      answer.headers = {{"cryptoDataContainerUUID", *uuid}, {"cryptocontainerid", cid}};
      break;
    case ContainerHeaders::kNone: break;
    case ContainerHeaders::kNonPrintable:
      answer.headers = {{"containeruuid", *uuid + "\x7f"}, {"cryptodatacontainerid", cid + "\x01"}};
      break;
  }
  return answer_with(std::move(answer));
}

Answer ServerCore::usage(const Incoming& request, const std::string& uuid) {
  if (auto injected = enter(Endpoint::kUsage)) return *injected;
  if (auto refused = check_token(request, Endpoint::kUsage)) return *refused;
  if (auto refused = check_form_type(request)) return *refused;
  auto form = parse_form(request.body);
  if (!form) return error_answer(400, form.error());

  // Held until the return, so looking up the container, testing used and setting it are one step,
  // and two reports for one UUID can't both succeed. The lambda below therefore takes no lock of
  // its own.
  const std::lock_guard lock(mutex_);
  auto recorded = [&](Answer answer) {
    log_.last_usage = UsageReport{uuid, request.body, form->fields, answer.status};
    return answer;
  };
  const auto status = form->get("status");
  const auto product_serial = form->get("productSerial");
  // An absent status compares unequal to "success" too, so it gets the same 400.
  if (status != "success") return recorded(error_answer(400, "status must be 'success'"));
  const auto container = std::find_if(issued_.begin(), issued_.end(), [&](const auto& c) { return c.uuid == uuid; });
  if (container == issued_.end()) return recorded(error_answer(404, "unknown container '" + uuid + "'"));
  if (!product_serial) return recorded(error_answer(400, "productSerial is required"));
  // An empty stored serial means the container was requested without one; then whatever serial is
  // reported is accepted.
  if (!container->product_serial.empty() && *product_serial != container->product_serial) {
    return recorded(error_answer(400, "productSerial does not match the container's"));
  }
  if (container->used) return recorded(error_answer(409, "usage already reported for '" + uuid + "'"));
  // Set before the configured status is applied, so even if usage_status is 500 the container
  // counts as used and a repeated report gets 409.
  container->used = true;

  Answer answer;
  answer.status = behaviour_.usage_status;
  answer.body = behaviour_.usage_body;
  // Judged by the first character alone: a body of "{}" goes out as JSON, "OK" as plain text.
  answer.content_type = answer.body.starts_with("{") ? "application/json" : "text/plain";
  answer.summary = "usage recorded, productSerial='" + *product_serial + "'";
  return recorded(std::move(answer));
}

}  // namespace vx::key_server
