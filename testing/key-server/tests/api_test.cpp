// The key server calls over mutual TLS: seeds, containers and usage reports, and the
// misbehaviour the tests of a station need.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "support/container_reader.hpp"
#include "support/fob_exchange.hpp"
#include "support/server_fixture.hpp"
#include "vx/key_server/container_key.hpp"
#include "vx/key_server/crypto.hpp"
#include "vx/key_server/fob_container.hpp"

namespace vx::key_server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// EVP_DecodeBlock turns each 4 characters into 3 bytes and counts padding as zero bytes, so the
// padding has to be taken off by hand. A seed text of 44 characters ending in one "=" gives 33
// bytes, cut to 32. The buffer starts at the text's length, which is more than the decoder writes.
// Invalid input gives an empty result.
Bytes base64_decode(const std::string& text) {
  Bytes out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  return out;
}

// A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Fixture for tests that talk to a running server. It keeps the access token and one seed between
// calls, and its helpers build requests from them and open the containers that come back, so a
// test calls start_and_connect() before using generate() or open().
class KeyServerApi : public ServerTest {
 protected:
  // Starts the server, logs in and takes a seed.
  void start_and_connect() {
    // The order matters: the server has to run before a login, and the seed request carries the
    // token the login returned.
    start();
    token_ = password_grant(*client_, *server_).access;
    std::tie(seed_uuid_, seed_text_) = request_seed(*client_, *server_, token_);
  }

  // An empty serial or extra leaves the field out altogether instead of sending it empty. The
  // order of the fields is fixed, because a test compares this list with the one the server
  // recorded.
  Fields container_fields(const std::string& extra, const std::string& serial = "VX-04a1b2c3d4e5f6") const {
    Fields fields = {{"typeID", "0x0900"}, {"seedUUID", seed_uuid_}};
    if (!serial.empty()) fields.emplace_back("productSerial", serial);
    if (!extra.empty()) fields.emplace_back("extra", extra);
    return fields;
  }

  httplib::Result generate(const std::string& extra, const std::string& serial = "VX-04a1b2c3d4e5f6") {
    return post_form(*client_, api("/cryptoContainers"), container_fields(extra, serial), token_);
  }

  // The container key a station derives from the seed text.
  Secret container_key() const {
    // Two decodings are needed: base64 gives 32 hex digits as text, and those give the 16 bytes
    // that go into the key derivation.
    const Bytes hex_text = base64_decode(seed_text_);
    auto value = from_hex(std::string(hex_text.begin(), hex_text.end()));
    EXPECT_TRUE(value && value->size() == 16) << seed_text_;
    auto key = derive_container_key(default_seed_prefix(), value.value_or(Bytes(16)));
    EXPECT_TRUE(key);
    return std::move(*key);
  }

  // Parses the container, decrypts its payload with the key of the fixture's seed and returns the
  // payload's fields. Problems are reported with EXPECT, since ASSERT cannot be used in a function
  // that returns a value. It does not look at the signature, so tests check that separately
  // through the container copied to read.
  std::vector<Bytes> open(const std::string& body, ReadContainer* read = nullptr) {
    std::string error;
    auto container = read_container(as_bytes(body), &error);
    EXPECT_TRUE(container) << error;
    if (!container) return {};
    // Copied before decryption, so the caller has the container's outer parts whatever the payload
    // turns out to be.
    if (read != nullptr) *read = *container;
    // The temporary Secret lives until the end of this full expression, so the view into it stays
    // valid during the decryption.
    auto plain = aes_cbc_decrypt(container_key().view(), container->payload);
    EXPECT_TRUE(plain);
    auto payload = read_payload(*plain, &error);
    EXPECT_TRUE(payload) << error;
    EXPECT_EQ(payload->start_code, 0x50415901u);
    return payload ? payload->fields : std::vector<Bytes>{};
  }

  FobExchange exchange() {
    // The first call seeds with 777, the next with 778 and so on, so a failing test sees the same
    // exchanges when run again.
    std::mt19937 rng(seed_counter_++);  // fixed seeds, a different exchange per call
    return simulated_exchange(development_keys(), rng);
  }

  std::string signing_pem() const { return read_text_file(test_pki().file("signing-pub.pem")); }

  std::string token_;
  std::string seed_uuid_;
  std::string seed_text_;
  std::uint32_t seed_counter_ = 777;
};

// Checks the shape of a seed answer and that a second request gives both a new UUID and a new
// seed.
TEST_F(KeyServerApi, SeedIsBase64OfThirtyTwoHexDigitsWithAUuid) {
  start_and_connect();
  EXPECT_TRUE(std::regex_match(seed_uuid_, kUuid)) << seed_uuid_;
  const Bytes decoded = base64_decode(seed_text_);
  // ASSERT stops here with the seed text shown, as the digit check below means little for a wrong
  // length.
  ASSERT_EQ(decoded.size(), 32u) << seed_text_;
  EXPECT_TRUE(is_lower_hex(std::string(decoded.begin(), decoded.end())));
  const auto [uuid2, seed2] = request_seed(*client_, *server_, token_);
  EXPECT_NE(uuid2, seed_uuid_);
  EXPECT_NE(seed2, seed_text_);
}

TEST_F(KeyServerApi, CallsWithoutAGoodTokenAreRefused) {
  start_and_connect();
  struct Case {
    std::optional<std::string> token;
    const char* error;
  };
  // An absent header and an empty one get the same message. The last two show that the header
  // holds the bare token: a "Bearer " prefix or one extra character makes it unknown.
  const Case cases[] = {{std::nullopt, "missing x-heliot-token"},
                        {"", "missing x-heliot-token"},
                        {"Bearer " + token_, "invalid or expired x-heliot-token"},
                        {token_ + "x", "invalid or expired x-heliot-token"}};
  for (const auto& c : cases) {
    // Both endpoints get the full container form, so the missing or wrong token is the only reason
    // for the 401.
    for (const std::string& path : {api("/seeds"), api("/cryptoContainers")}) {
      auto result = post_form(*client_, path, container_fields(extra_json(exchange())), c.token);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 401) << path;
      EXPECT_EQ(json::parse(result->body)["error"], c.error);
    }
    auto usage = put_form(*client_, api("/cryptoContainers/x"), {{"status", "success"}}, c.token);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->status, 401);
  }
  // Four cases, each sent once to every one of the three endpoints, make four refusals per
  // endpoint.
  const RequestLog log = server_->request_log();
  EXPECT_EQ(log.refused_token.at(Endpoint::kSeeds), 4);
  EXPECT_EQ(log.refused_token.at(Endpoint::kContainers), 4);
  EXPECT_EQ(log.refused_token.at(Endpoint::kUsage), 4);
  EXPECT_FALSE(log.last_container_request.has_value()) << "refused calls are not read";
}

// Follows one container from request to log: the headers, the signature, the session keys, the
// certificates and the server's own record have to agree with each other and with the exchange
// that was sent.
TEST_F(KeyServerApi, ContainerIsSignedAndBoundToTheFobsExchange) {
  start_and_connect();
  const FobExchange fob = exchange();
  auto result = generate(extra_json(fob));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/octet-stream");
  const std::string uuid = result->get_header_value("containeruuid");
  const std::string cid = result->get_header_value("cryptodatacontainerid");
  EXPECT_TRUE(std::regex_match(uuid, kUuid)) << uuid;
  // The container's cid field is 64 bytes wide, so an identifier of this length fills it and the
  // comparison below needs no trimming of zero bytes.
  EXPECT_EQ(cid.size(), 64u);

  ReadContainer container;
  const auto fields = open(result->body, &container);
  ASSERT_EQ(fields.size(), 13u);
  EXPECT_TRUE(pkcs1_signature_valid(container, signing_pem()));
  EXPECT_EQ(std::string(container.cid.begin(), container.cid.end()), cid);
  EXPECT_EQ(container.word21, 0x0900);
  // Recomputing the card cryptogram with the S-MAC key from the container gives the fob's own
  // value only if the server derived its session keys from this very exchange.
  EXPECT_EQ(*card_cryptogram(fields[kFieldSMac], fob.host, fob.card), fob.card_cryptogram);
  EXPECT_EQ(to_hex(fields[kFieldUid]), fob.uid_text);
  EXPECT_EQ(fields[kFieldIcaCert], server_->fob_ica_der());
  EXPECT_EQ(fields[kFieldRootCert], server_->fob_root_der());

  const RequestLog log = server_->request_log();
  ASSERT_EQ(log.containers.size(), 1u);
  // The log must name the same identifiers as the headers, otherwise a later usage report could
  // not be matched to its container.
  EXPECT_EQ(log.containers[0].uuid, uuid);
  EXPECT_EQ(log.containers[0].cid, cid);
  EXPECT_EQ(log.containers[0].product_serial, "VX-04a1b2c3d4e5f6");
  EXPECT_EQ(log.containers[0].seed_uuid, seed_uuid_);
  EXPECT_EQ(log.containers[0].fob_uid, fob.uid_text);
  ASSERT_TRUE(log.last_container_request);
  // Compares names, values and order, so the server has to record the form as it was sent.
  EXPECT_EQ(log.last_container_request->fields, container_fields(extra_json(fob)));
  EXPECT_EQ(log.last_container_request->status, 200);
}

TEST_F(KeyServerApi, TheFobChainFromThePkiFolderIsUsed) {
  start_and_connect();
  // make-pki.sh writes fob-root.pem / fob-ica.pem; the server must hand out exactly those.
  auto pem_to_der = [](const std::string& file) {
    const std::string pem = read_text_file(test_pki().file(file));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // With a null pointer i2d_X509 allocates the output itself; the bytes are copied out before
    // OPENSSL_free releases it.
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    Bytes out(der, der + size);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
  };
  EXPECT_EQ(server_->fob_root_der(), pem_to_der("fob-root.pem"));
  EXPECT_EQ(server_->fob_ica_der(), pem_to_der("fob-ica.pem"));
}

// Sends requests with one thing wrong in each and checks the status and message. A request that is
// malformed or names something unknown gets 400, while a well-formed one whose cryptogram does not
// fit the keys gets 422.
TEST_F(KeyServerApi, ContainerRequestsAreChecked) {
  start_and_connect();
  const FobExchange fob = exchange();
  FobExchange wrong_cryptogram = fob;
  // Flipping the lowest bit of the last byte keeps length and format right, so the request passes
  // parsing and fails only at the cryptogram check.
  wrong_cryptogram.card_cryptogram.back() ^= 0x01;
  struct Case {
    Fields fields;
    int status;
    const char* error;
  };
  const std::string good = extra_json(fob);
  // The messages are looked up as substrings, so "extra: " accepts whatever detail the parser adds
  // after it. An empty extra must be answered just like a missing one.
  const Case cases[] = {
      {{{"seedUUID", seed_uuid_}, {"extra", good}}, 400, "typeID is required"},
      {{{"typeID", "0x0901"}, {"seedUUID", seed_uuid_}, {"extra", good}}, 400, "unknown typeID '0x0901'"},
      {{{"typeID", "0x0900"}, {"extra", good}}, 400, "seedUUID is required"},
      {{{"typeID", "0x0900"}, {"seedUUID", "no-such-seed"}, {"extra", good}}, 400, "unknown seedUUID 'no-such-seed'"},
      {{{"typeID", "0x0900"}, {"seedUUID", seed_uuid_}}, 400, "extra is required"},
      {{{"typeID", "0x0900"}, {"seedUUID", seed_uuid_}, {"extra", ""}}, 400, "extra is required"},
      {{{"typeID", "0x0900"}, {"seedUUID", seed_uuid_}, {"extra", "{\"fob\":{}}"}}, 400, "extra: "},
      {{{"typeID", "0x0900"}, {"seedUUID", seed_uuid_}, {"extra", extra_json(fob, {.key_bundle_type = "prod"})}}, 400,
       "unknown keyBundleType 'prod'"},
      {{{"typeID", "0x0900"}, {"seedUUID", seed_uuid_}, {"extra", extra_json(wrong_cryptogram)}}, 422,
       "card cryptogram does not match key bundle 'dev'"},
  };
  for (const auto& c : cases) {
    auto result = post_form(*client_, api("/cryptoContainers"), c.fields, token_);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << form_body(c.fields);
    // Parsing with exceptions off yields a discarded value for a bad body, which the next check
    // turns into a readable failure.
    const json body = json::parse(result->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << result->body;
    EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos) << body.dump();
    // Unlike calls refused for their token, requests rejected for their content are still
    // recorded.
    ASSERT_TRUE(server_->request_log().last_container_request);
    EXPECT_EQ(server_->request_log().last_container_request->fields, c.fields);
  }
  // Not one of the rejected requests may have led to an issued container.
  EXPECT_TRUE(server_->request_log().containers.empty());

  // A valid token with a JSON body: the content type alone is the reason for the 415.
  auto not_a_form = client_->Post(api("/cryptoContainers").c_str(), {{"x-heliot-token", token_}}, "{}",
                                  "application/json");
  ASSERT_TRUE(not_a_form);
  EXPECT_EQ(not_a_form->status, 415);
}

TEST_F(KeyServerApi, ProductSerialIsOptional) {
  start_and_connect();
  // The empty serial makes container_fields leave the field out, and the log then shows it as an
  // empty string.
  auto result = generate(extra_json(exchange()), "");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(server_->request_log().containers.at(0).product_serial, "");
}

// One request carries two defects, a stray space and a wrong cryptogram, and the checks are
// switched off one after the other. The status moves from 400 to 422 to 200, which also shows that
// the form of extra is checked before the cryptogram.
TEST_F(KeyServerApi, LenientModesAcceptOtherExtraForms) {
  start_and_connect();
  FobExchange fob = exchange();
  fob.card_cryptogram.assign(8, 0);
  std::string spaced = extra_json(fob);
  // The space goes in after the first character, so the text differs from the strict form only in
  // white space.
  spaced.insert(1, " ");
  EXPECT_EQ(generate(spaced)->status, 400);
  // Only the named setting changes; the cryptogram check stays on, hence the 422 next.
  server_->update_behaviour([](Behaviour& b) { b.strict_extra = false; });
  EXPECT_EQ(generate(spaced)->status, 422);
  server_->update_behaviour([](Behaviour& b) { b.check_card_cryptogram = false; });
  EXPECT_EQ(generate(spaced)->status, 200);
}

// For each header form, the wanted identifier headers must be present and the rest of the four
// absent, so that a station's fallback from one name to the other can be tested.
TEST_F(KeyServerApi, IdentifierHeaderForms) {
  start_and_connect();
  struct Case {
    ContainerHeaders form;
    const char* uuid_header;  // nullptr: none of the four headers
    const char* cid_header;
  };
  const Case cases[] = {{ContainerHeaders::kPrimary, "containeruuid", "cryptodatacontainerid"},
                        {ContainerHeaders::kFallback, "cryptoDataContainerUUID", "cryptocontainerid"},
                        {ContainerHeaders::kNone, nullptr, nullptr},
                        {ContainerHeaders::kNonPrintable, "containeruuid", "cryptodatacontainerid"}};
  const char* all[] = {"containeruuid", "cryptodatacontainerid", "cryptoDataContainerUUID", "cryptocontainerid"};
  for (const auto& c : cases) {
    server_->update_behaviour([&](Behaviour& b) { b.container_headers = c.form; });
    auto result = generate(extra_json(exchange()));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    // Taken from the log and not from a header, because with kNone the answer carries no
    // identifier at all.
    const std::string uuid = server_->request_log().containers.back().uuid;
    for (const char* name : all) {
      const bool wanted = (c.uuid_header != nullptr && std::string(name) == c.uuid_header) ||
                          (c.cid_header != nullptr && std::string(name) == c.cid_header);
      EXPECT_EQ(result->has_header(name), wanted) << name << " for form " << static_cast<int>(c.form);
    }
    // Nothing is left to compare when no header was sent.
    if (c.uuid_header == nullptr) continue;
    const std::string value = result->get_header_value(c.uuid_header);
    // Printable here means 0x20 to 0x7e; control characters, 0x7f and bytes above it do not count.
    const bool printable = std::all_of(value.begin(), value.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; });
    EXPECT_EQ(printable, c.form != ContainerHeaders::kNonPrintable) << value;
    // Holds for the non-printable form too: the odd characters come after the real UUID, which
    // stays intact in front.
    EXPECT_TRUE(value.starts_with(uuid));
  }
}

// Turns on one container fault at a time on a running server. Settings last from one call to the
// next, so each block has to clear the fault of the block before it.
TEST_F(KeyServerApi, ContainerFaultsOnDemand) {
  start_and_connect();
  {
    server_->update_behaviour([](Behaviour& b) { b.container.bad_signature = true; });
    auto result = generate(extra_json(exchange()));
    ASSERT_TRUE(result);
    ReadContainer container;
    // Besides filling container, this checks that the payload still opens, so the damage is
    // limited to the signature.
    open(result->body, &container);
    EXPECT_FALSE(pkcs1_signature_valid(container, signing_pem()));
  }
  {
    server_->update_behaviour([](Behaviour& b) {
      // Without this reset the signature would be spoilt as well and the raw digest check could
      // not succeed.
      b.container.bad_signature = false;
      b.container.signature_form = SignatureForm::kRawDigest;
    });
    auto result = generate(extra_json(exchange()));
    ASSERT_TRUE(result);
    ReadContainer container;
    open(result->body, &container);
    EXPECT_TRUE(raw_digest_signature_valid(container, signing_pem()));
  }
  {
    server_->update_behaviour([](Behaviour& b) {
      // Puts all container faults back to their defaults, including the signature form, before the
      // one under test is set.
      b.container = {};
      b.container.wrong_session_keys = true;
    });
    const FobExchange fob = exchange();
    auto result = generate(extra_json(fob));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    const auto fields = open(result->body);
    ASSERT_EQ(fields.size(), 13u);
    // The container opens and has all 13 fields, yet its S-MAC key no longer reproduces the
    // cryptogram of the fob.
    EXPECT_NE(*card_cryptogram(fields[kFieldSMac], fob.host, fob.card), fob.card_cryptogram);
  }
}

// Asks for a container under a second seed and tries to open it with the key of the first, which
// is the one container_key() derives.
TEST_F(KeyServerApi, ContainersNeedTheSeedTheyNameForTheirKey) {
  start_and_connect();
  const auto [other_uuid, other_seed] = request_seed(*client_, *server_, token_);
  auto result = post_form(*client_, api("/cryptoContainers"),
                          {{"typeID", "0x0900"}, {"seedUUID", other_uuid}, {"extra", extra_json(exchange())}}, token_);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  std::string error;
  auto container = read_container(as_bytes(result->body), &error);
  ASSERT_TRUE(container) << error;
  auto plain = aes_cbc_decrypt(container_key().view(), container->payload);
  // Decryption itself must succeed even with the wrong key, as it does not judge the padding; only
  // the content tells that the key was wrong.
  ASSERT_TRUE(plain);
  EXPECT_NE(to_hex(ByteView(*plain).first(4)), "50415901") << "the first seed's key must not open it";
}

struct SeedCase {
  SeedAnswer form;
  // Gets both the parsed body and the raw text, since a discarded JSON value no longer shows what
  // was sent.
  std::function<bool(const json& body, const std::string& text)> shows;
};

TEST_F(KeyServerApi, SeedAnswerForms) {
  start_and_connect();
  // Where the UUID is meant to be missing the check uses contains(), because operator[] on a const
  // json object must not be given an absent key.
  const SeedCase cases[] = {
      {SeedAnswer::kEmptySeed, [](const json& b, const std::string&) { return b["seed"] == ""; }},
      {SeedAnswer::kNumericSeed, [](const json& b, const std::string&) { return b["seed"].is_number(); }},
      {SeedAnswer::kNoSeedUuid,
       [](const json& b, const std::string&) { return b["seed"].is_string() && !b.contains("seedUUID"); }},
      {SeedAnswer::kEmptySeedUuid,
       [](const json& b, const std::string&) { return b["seed"].is_string() && b["seedUUID"] == ""; }},
      {SeedAnswer::kNotJson, [](const json& b, const std::string&) { return b.is_discarded(); }},
      {SeedAnswer::kTrailingGarbage,
       [](const json& b, const std::string& text) {
         // Cuts the text after its last brace: the whole must fail to parse while the part up to
         // there is an object. This works as long as the garbage holds no closing brace.
         const std::size_t end = text.rfind('}');
         return b.is_discarded() && json::parse(text.substr(0, end + 1), nullptr, false).is_object();
       }},
  };
  for (const auto& c : cases) {
    server_->update_behaviour([&](Behaviour& b) { b.seed_answer = c.form; });
    auto result = post_form(*client_, api("/seeds"), {}, token_);
    ASSERT_TRUE(result);
    // The status stays 200 for each of these forms, so a client can notice the fault only in the
    // body.
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(c.shows(json::parse(result->body, nullptr, false), result->body))
        << static_cast<int>(c.form) << ": " << result->body;
  }
  // Back to the normal form, but with a chosen status and text; the text must come back unchanged,
  // without being checked as a seed.
  server_->update_behaviour([](Behaviour& b) {
    b.seed_answer = SeedAnswer::kNormal;
    b.seed_status = 201;
    b.seed_text = "bm90IGhleA==";
  });
  auto result = post_form(*client_, api("/seeds"), {}, token_);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(json::parse(result->body)["seed"], "bm90IGhleA==");
}

// Adds the second half of a container's life to the fixture: issue() obtains one and report() says
// what became of it.
class KeyServerUsage : public KeyServerApi {
 protected:
  std::string issue(const std::string& serial = "VX-04a1b2c3d4e5f6") {
    auto result = generate(extra_json(exchange()), serial);
    EXPECT_TRUE(result && result->status == 200);
    // Reads the primary header name, so it relies on the default header form being in force.
    return result ? result->get_header_value("containeruuid") : std::string();
  }
  httplib::Result report(const std::string& uuid, const Fields& fields) {
    return put_form(*client_, api("/cryptoContainers/" + uuid), fields, token_);
  }
};

TEST_F(KeyServerUsage, ReportIsRecordedAndAnsweredWithAnEmptyBody) {
  start_and_connect();
  const std::string uuid = issue();
  auto result = report(uuid, {{"status", "success"}, {"productSerial", "VX-04a1b2c3d4e5f6"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "");
  const RequestLog log = server_->request_log();
  ASSERT_TRUE(log.last_usage);
  EXPECT_EQ(log.last_usage->container_uuid, uuid);
  // The raw body is recorded, so the fields appear in the order they were sent.
  EXPECT_EQ(log.last_usage->body, "status=success&productSerial=VX-04a1b2c3d4e5f6");
  EXPECT_EQ(log.last_usage->status, 200);
  // The report also marks the container itself as used, which is what makes a second report fail
  // in the next test.
  EXPECT_TRUE(log.containers.at(0).used);
  EXPECT_EQ(log.count(Endpoint::kUsage), 1);
}

TEST_F(KeyServerUsage, ReportsAreChecked) {
  start_and_connect();
  const std::string uuid = issue();
  // A container issued without a serial, to show that its report may then name any serial.
  const std::string without_serial = issue("");
  struct Case {
    std::string uuid;
    Fields fields;
    int status;
  };
  // The order counts. The faulty reports for uuid come first and must not use it up, since its
  // good report still has to get 200; only the repeat of that one gets 409. An unknown or empty
  // identifier gives 404.
  const Case cases[] = {
      {uuid, {{"status", "failed"}, {"productSerial", "VX-04a1b2c3d4e5f6"}}, 400},
      {uuid, {{"productSerial", "VX-04a1b2c3d4e5f6"}}, 400},
      {uuid, {{"status", "success"}}, 400},
      {uuid, {{"status", "success"}, {"productSerial", "VX-other"}}, 400},
      {"6f1b0a52-0000-4000-8000-000000000000", {{"status", "success"}, {"productSerial", "x"}}, 404},
      {"", {{"status", "success"}, {"productSerial", "x"}}, 404},
      {without_serial, {{"status", "success"}, {"productSerial", "VX-any"}}, 200},
      {uuid, {{"status", "success"}, {"productSerial", "VX-04a1b2c3d4e5f6"}}, 200},
      {uuid, {{"status", "success"}, {"productSerial", "VX-04a1b2c3d4e5f6"}}, 409},
  };
  for (const auto& c : cases) {
    auto result = report(c.uuid, c.fields);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << c.uuid << " " << form_body(c.fields) << " " << result->body;
    // Rejected reports are recorded as well, with the identifier and status of each.
    ASSERT_TRUE(server_->request_log().last_usage);
    EXPECT_EQ(server_->request_log().last_usage->container_uuid, c.uuid);
    EXPECT_EQ(server_->request_log().last_usage->status, c.status);
  }
}

TEST_F(KeyServerUsage, AnswerCanBeConfigured) {
  // Set in the options before the start, so the server comes up with this behaviour; other tests
  // change it while the server runs.
  options_.behaviour.usage_status = 202;
  options_.behaviour.usage_body = R"({"recorded":true})";
  start_and_connect();
  auto result = report(issue(), {{"status", "success"}, {"productSerial", "VX-04a1b2c3d4e5f6"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 202);
  EXPECT_EQ(result->body, R"({"recorded":true})");
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
}

TEST_F(KeyServerApi, InjectedFailureAnswersTheChosenCallsThenStops) {
  start_and_connect();
  // Status, body and the number of calls to fail: two calls get 500 "boom" and the third is served
  // normally.
  server_->update_behaviour([](Behaviour& b) { b.failures[Endpoint::kContainers] = {500, "boom", 2}; });
  for (int i = 0; i < 2; ++i) {
    auto result = generate(extra_json(exchange()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(result->body, "boom");
  }
  auto result = generate(extra_json(exchange()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // The entry disappears once its count is used up, so an empty map means that no failure is still
  // waiting.
  EXPECT_TRUE(server_->behaviour().failures.empty());
  const RequestLog log = server_->request_log();
  // Failed calls count as calls, which gives 3, but only the last one produced a container.
  EXPECT_EQ(log.count(Endpoint::kContainers), 3);
  EXPECT_EQ(log.containers.size(), 1u);
  // The one seed call is the one start_and_connect() made.
  EXPECT_EQ(log.count(Endpoint::kSeeds), 1) << "other endpoints answer as usual";
}

TEST_F(KeyServerApi, SlowAnswersOutlastAShortClientTimeout) {
  start_and_connect();
  server_->update_behaviour([](Behaviour& b) { b.delays[Endpoint::kSeeds] = 20s; });
  // A client of its own, so the short timeout does not affect client_, which is used again below.
  auto impatient = make_client(server_->port());
  impatient->set_read_timeout(std::chrono::milliseconds(300));
  auto result = post_form(*impatient, api("/seeds"), {}, token_);
  // The client gives up after 300 ms, long before the 20 s delay ends, so there is no response at
  // all rather than an error status.
  EXPECT_FALSE(result) << "answered with " << result->status;
  // One call comes from start_and_connect() and one from here; the server counts it although the
  // answer has not gone out.
  EXPECT_EQ(server_->request_log().count(Endpoint::kSeeds), 2) << "the call reached the server";
  // Needed before the next call, which would otherwise wait out the delay too.
  server_->update_behaviour([](Behaviour& b) { b.delays.clear(); });
  auto later = post_form(*client_, api("/seeds"), {}, token_);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  // Stopping the server wakes the delayed answer instead of waiting out its 20 seconds.
}

// Collects the log lines of a login, a seed request and a container request, and searches each
// line for the tokens and the seed.
TEST_F(KeyServerApi, RequestLinesHoldNoSecrets) {
  std::vector<std::string> printed;
  std::mutex printed_mutex;
  // Has to be in place before start(). The callback can run on the server's threads while the test
  // reads the list, hence the mutex.
  options_.log = [&](std::string_view line) {
    const std::lock_guard lock(printed_mutex);
    printed.emplace_back(line);
  };
  start();
  // The steps of start_and_connect() are spelled out here because the test needs the refresh token
  // too, which the fixture does not keep.
  const Tokens tokens = password_grant(*client_, *server_);
  std::tie(seed_uuid_, seed_text_) = request_seed(*client_, *server_, tokens.access);
  token_ = tokens.access;
  ASSERT_EQ(generate(extra_json(exchange()))->status, 200);
  const std::lock_guard lock(printed_mutex);
  ASSERT_GE(printed.size(), 3u);
  const RequestLog log = server_->request_log();
  // The callback and the request log must show the same lines in the same order.
  EXPECT_EQ(log.lines, printed);
  // The decoded seed is searched for as well, since its hex form would give away as much as the
  // base64 text.
  const std::string seed_hex = [&] {
    const Bytes decoded = base64_decode(seed_text_);
    return std::string(decoded.begin(), decoded.end());
  }();
  for (const auto& line : printed) {
    for (const std::string& secret : {tokens.access, tokens.refresh, seed_text_, seed_hex}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  EXPECT_NE(printed[0].find("POST /auth/realms/vx-test/protocol/openid-connect/token -> 200"), std::string::npos);
}

}  // namespace
}  // namespace vx::key_server::testing

namespace vx::key_server::testing {
namespace {

// Several stations at once while the behaviour changes under them: every call is answered
// and counted once. (Run under ThreadSanitizer this also checks the server's locking.)
TEST_F(KeyServerApi, ConcurrentClientsAreServedAndCounted) {
  start_and_connect();
  constexpr int kClients = 4;
  constexpr int kContainersEach = 3;
  std::vector<FobExchange> exchanges;
  // All exchanges are made before the threads start, because exchange() changes seed_counter_
  // without a lock.
  for (int i = 0; i < kClients * kContainersEach; ++i) exchanges.push_back(exchange());
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value; by reference the threads would read the loop variable while it
    // changes.
    clients.emplace_back([&, c] {
      // Each thread has its own client and login, so what they share is the server, the seed and
      // the prepared exchanges, which they only read.
      auto client = make_client(server_->port());
      const Tokens tokens = password_grant(*client, *server_);
      for (int i = 0; i < kContainersEach; ++i) {
        auto result = post_form(*client, api("/cryptoContainers"),
                                {{"typeID", "0x0900"}, {"seedUUID", seed_uuid_},
                                 {"extra", extra_json(exchanges[static_cast<std::size_t>(c * kContainersEach + i)])}},
                                tokens.access);
        if (result && result->status == 200) ++ok;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Flips the signature fault on and off while the requests run. A spoilt signature still comes
    // with status 200, so the number of successes does not depend on timing.
    server_->update_behaviour([i](Behaviour& b) { b.container.bad_signature = i % 2 == 1; });
    (void)server_->request_log();
  }
  // The counts below are final only once all clients have finished.
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(ok.load(), kClients * kContainersEach);
  const RequestLog log = server_->request_log();
  EXPECT_EQ(log.count(Endpoint::kContainers), kClients * kContainersEach);
  // The extra one is the login of start_and_connect().
  EXPECT_EQ(log.count(Endpoint::kPasswordGrant), kClients + 1);
  EXPECT_EQ(log.containers.size(), static_cast<std::size_t>(kClients * kContainersEach));
}

}  // namespace
}  // namespace vx::key_server::testing
