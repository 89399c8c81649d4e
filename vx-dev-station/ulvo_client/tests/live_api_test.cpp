// The seed, container and usage calls against the local key server: the seed answer forms,
// the container identifier headers, what the container request and the usage report carry,
// and the error forms with the server's status or with status 0 when no answer comes.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "live_support_test.hpp"
#include "test_support.hpp"
#include "vx/ulvo/api.hpp"
#include "vx/ulvo/container_key.hpp"

namespace vx::ulvo::live {
namespace {

using ks::Endpoint;

// The status is fixed text here: the row whose server answers 201 expects this same prefix.
constexpr std::string_view kMalformed = "HTTP 200: malformed 2xx response: ";

// Makes the comparison independent of field order. A name that occurs twice collapses into one
// entry, so a test that must notice duplicates has to compare the sizes as well.
std::map<std::string, std::string> as_map(const std::vector<std::pair<std::string, std::string>>& fields) {
  return {fields.begin(), fields.end()};
}

// Starts the server for every test, which suits tests that change only its behaviour while it
// runs. A test that must set options_ before start() needs LiveServer itself, as the canary test
// does.
class LiveApi : public LiveServer {
 protected:
  void SetUp() override {
    LiveServer::SetUp();
    start();
  }
  // A seed, and a container for a simulated fob under it.
  std::expected<GeneratedContainer, std::string> container_for(UlvoClient& client, std::string_view serial = kSerial) {
    // Each call requests a new seed, so the container does not depend on earlier ones. The "seed:
    // " prefix tells a failure here from one in the container request, whose error is passed on
    // unchanged.
    const auto seed = request_seed(client);
    if (!seed) return std::unexpected("seed: " + seed.error());
    return generate_container(client, config().ulvo.container_type_id, seed->seed_uuid, serial,
                              simulated_fob(rng_, ks::development_keys()).extra);
  }
  // GoogleTest builds a new fixture object for each test, so every test draws the same sequence
  // whichever others have run.
  std::mt19937 rng_{20240611};
};

TEST_F(LiveApi, SeedAnswerForms) {
  const struct {
    const char* name;
    int status;
    ks::SeedAnswer form;
    std::string error;  // empty: a usable seed; "...: " ending: a prefix
    bool empty_uuid = false;
  } cases[] = {
      {"normal", 200, ks::SeedAnswer::kNormal, ""},
      {"created", 201, ks::SeedAnswer::kNormal, ""},
      {"empty seedUUID", 200, ks::SeedAnswer::kEmptySeedUuid, "", true},
      {"empty seed", 200, ks::SeedAnswer::kEmptySeed,
       std::string(kMalformed) + "seed response contained an empty seed"},
      {"numeric seed", 200, ks::SeedAnswer::kNumericSeed, std::string(kMalformed) + "seed response contained no seed"},
      {"numeric seed, 201", 201, ks::SeedAnswer::kNumericSeed,
       std::string(kMalformed) + "seed response contained no seed"},
      {"no seedUUID", 200, ks::SeedAnswer::kNoSeedUuid, std::string(kMalformed) + "seed response contained no seedUUID"},
      {"not JSON", 200, ks::SeedAnswer::kNotJson, std::string(kMalformed) + "seed response: "},
      {"trailing garbage", 200, ks::SeedAnswer::kTrailingGarbage, std::string(kMalformed) + "seed response: "},
  };
  // One connection serves all rows. Server behaviour carries over from row to row, which is why
  // each row sets both the status and the answer form.
  auto connection = connect_station();
  const UlvoConfig cfg = config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behave([&](ks::Behaviour& b) {
      b.seed_status = c.status;
      b.seed_answer = c.form;
    });
    const auto seed = request_seed(*connection.client());
    if (!c.error.empty()) {
      ASSERT_FALSE(seed.has_value());
      // The JSON reader's own wording is not pinned. Such a row asks for the prefix and at least
      // one more character after it.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(seed.error().starts_with(c.error)) << seed.error();
        EXPECT_GT(seed.error().size(), c.error.size()) << "the reader's reason is missing";
      } else {
        EXPECT_EQ(seed.error(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(seed.has_value()) << seed.error();
    // An empty seedUUID is accepted and passed on as empty, while a missing one is an error in the
    // rows above.
    EXPECT_EQ(seed->seed_uuid.empty(), c.empty_uuid) << seed->seed_uuid;
    // A seed counts as usable only if a container key can be derived from it with the configured
    // prefix.
    const auto key = derive_container_key(seed->seed_text(), cfg.seed_derivation_prefix.view());
    EXPECT_TRUE(key.has_value()) << key.error();
  }
}

TEST_F(LiveApi, ContainerIdentifiersComeFromEitherHeaderPairOrAreEmpty) {
  // An empty uuid_header skips the check of the header's log line, since that row sends no
  // identifier header.
  const struct {
    const char* name;
    ks::ContainerHeaders headers;
    bool ids;  // the issued identifiers come through
    std::string uuid_header;
  } cases[] = {
      {"primary names", ks::ContainerHeaders::kPrimary, true, "containeruuid"},
      {"fallback names", ks::ContainerHeaders::kFallback, true, "cryptoDataContainerUUID"},
      {"no identifier headers", ks::ContainerHeaders::kNone, false, ""},
      {"values not printable", ks::ContainerHeaders::kNonPrintable, false, "containeruuid"},
  };
  auto connection = connect_station();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behave([&](ks::Behaviour& b) { b.container_headers = c.headers; });
    // A new capture for each row keeps the log lines of an earlier row from satisfying the checks
    // of this one.
    test::LogCapture logs;
    const auto container = container_for(*connection.client());
    ASSERT_TRUE(container.has_value()) << container.error();
    // The last record is the container issued just above, and it supplies the identifiers to
    // expect.
    const ks::IssuedContainer issued = server_->request_log().containers.back();
    EXPECT_EQ(container->status, 200);
    EXPECT_FALSE(container->data.empty());
    // Missing or unprintable identifiers do not fail the call: the container still arrives with
    // its data, and the identifiers are empty strings.
    EXPECT_EQ(container->container_uuid, c.ids ? issued.uuid : "");
    EXPECT_EQ(container->container_cid, c.ids ? issued.cid : "");
    EXPECT_TRUE(logs.contains("container UUID: '" + container->container_uuid + "'"));
    EXPECT_TRUE(logs.contains("container CID: '" + container->container_cid + "'"));
    if (!c.uuid_header.empty()) {
      // A header value that is not printable is logged as "?", so the line still shows that the
      // header was there.
      const std::string shown = c.ids ? issued.uuid : "?";
      EXPECT_TRUE(logs.contains("  header: " + c.uuid_header + ": " + shown)) << "header line with " << shown;
    }
  }
}

TEST_F(LiveApi, ContainerRequestCarriesItsFormFields) {
  auto connection = connect_station();
  const UlvoConfig cfg = config();
  // Both rows use this one seed, so the test relies on the server accepting a seedUUID for more
  // than one container.
  const auto seed = request_seed(*connection.client());
  ASSERT_TRUE(seed.has_value()) << seed.error();
  const SimulatedFob fob = simulated_fob(rng_, ks::development_keys());
  // The maps are complete: an empty serial must leave productSerial out of the form, not send it
  // with an empty value.
  const struct {
    const char* name;
    std::string serial;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {"with a product serial", std::string(kSerial),
       {{"typeID", cfg.ulvo.container_type_id},
        {"seedUUID", seed->seed_uuid},
        {"productSerial", std::string(kSerial)},
        {"extra", fob.extra}}},
      {"without a product serial", "",
       {{"typeID", cfg.ulvo.container_type_id}, {"seedUUID", seed->seed_uuid}, {"extra", fob.extra}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto container =
        generate_container(*connection.client(), cfg.ulvo.container_type_id, seed->seed_uuid, c.serial, fob.extra);
    ASSERT_TRUE(container.has_value()) << container.error();
    const auto request = server_->request_log().last_container_request;
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(as_map(request->fields), c.fields);
    // The map comparison cannot see a repeated name, but the raw field count can: a repeated
    // typeID would give 5 against 4.
    EXPECT_EQ(request->fields.size(), c.fields.size()) << "a field sent twice";
  }
}

TEST_F(LiveApi, UsageReportAnswersAndTheirLogLine) {
  // A body is logged by its length only at this level: "recorded" has 8 characters, hence "<8
  // bytes, logged at debug>".
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string logged;
  } cases[] = {
      {"empty body", 200, "", "Report Usage response: HTTP 200, body: <empty>"},
      {"no content", 204, "", "Report Usage response: HTTP 204, body: <empty>"},
      {"body", 200, "recorded", "Report Usage response: HTTP 200, body: <8 bytes, logged at debug>"},
  };
  auto connection = connect_station();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behave([&](ks::Behaviour& b) {
      b.usage_status = c.status;
      b.usage_body = c.body;
    });
    // Every row needs its own container because the server answers a second report for the same
    // one with 409.
    const auto container = container_for(*connection.client());
    ASSERT_TRUE(container.has_value()) << container.error();
    test::LogCapture logs;
    const auto reported = report_usage(*connection.client(), container->container_uuid, kSerial);
    ASSERT_TRUE(reported.has_value()) << reported.error();
    EXPECT_TRUE(logs.contains(c.logged));
    const auto usage = server_->request_log().last_usage;
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->container_uuid, container->container_uuid);
    // The form holds exactly these two fields, so the container UUID checked above reaches the
    // server outside the form.
    EXPECT_EQ(as_map(usage->fields),
              (std::map<std::string, std::string>{{"status", "success"}, {"productSerial", std::string(kSerial)}}));
    EXPECT_TRUE(server_->request_log().containers.back().used);
  }
}

// Answers outside 200..299 come back as "HTTP {status}: {body}", with no retry.
TEST_F(LiveApi, RefusedCallsCarryTheServersStatusAndBody) {
  auto connection = connect_station();
  UlvoClient& client = *connection.client();
  const auto container = container_for(client);
  ASSERT_TRUE(container.has_value()) << container.error();
  // Uses up the one report this container allows, which sets up the 409 row below.
  ASSERT_TRUE(report_usage(client, container->container_uuid, kSerial).has_value());
  const std::string uuid = container->container_uuid;

  // The rows share one client and one server, and nothing undoes what a row changes. Revoking the
  // tokens would disturb rows after it, so that row stays last.
  const struct {
    const char* name;
    std::function<void(ks::KeyServer&)> server;
    std::function<std::expected<void, std::string>(UlvoClient&)> call;
    std::string error;
    Endpoint endpoint;
  } cases[] = {
      {"seed, injected failure",
       [](ks::KeyServer& s) { s.update_behaviour([](ks::Behaviour& b) { b.failures[Endpoint::kSeeds] = {500}; }); },
       [](UlvoClient& c) -> std::expected<void, std::string> {
         // Drops the seed and keeps only success or the error text, so that calls with different
         // result types fit the same function type.
         auto r = request_seed(c);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "HTTP 500: injected failure", Endpoint::kSeeds},
      {"container, unknown seed", [](ks::KeyServer&) {},
       [this](UlvoClient& c) -> std::expected<void, std::string> {
         auto r = generate_container(c, "0x0900", "no-such-seed", kSerial, simulated_fob(rng_, ks::development_keys()).extra);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       R"(HTTP 400: {"error":"unknown seedUUID 'no-such-seed'"})", Endpoint::kContainers},
      {"usage, reported twice", [](ks::KeyServer&) {},
       [&](UlvoClient& c) { return report_usage(c, uuid, kSerial); },
       R"(HTTP 409: {"error":"usage already reported for ')" + uuid + "'\"}", Endpoint::kUsage},
      {"usage, tokens revoked by the server", [](ks::KeyServer& s) { s.revoke_tokens(); },
       [&](UlvoClient& c) { return report_usage(c, uuid, kSerial); },
       R"(HTTP 401: {"error":"invalid or expired x-heliot-token"})", Endpoint::kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.server(*server_);
    // Counted as a difference because the setup and earlier rows have already called these
    // endpoints. Exactly one more call means that even the 401 is handed to the caller without
    // sending the report again.
    const int before = calls(c.endpoint);
    const auto result = c.call(client);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(calls(c.endpoint), before + 1) << "sent once, not retried";
  }
}

// No answer at all is status 0 with the transport's text, for all three calls.
TEST_F(LiveApi, CallsThatGetNoAnswerReportStatusZero) {
  const struct {
    const char* name;
    std::function<void(ks::KeyServer&)> fault;
    std::string detail;  // in the transport's text
  } cases[] = {
      // The kept connection may fail in sending or the new one in connecting: any text.
      {"server gone after connect", [](ks::KeyServer& s) { s.stop(); }, ""},
      {"answers slower than the timeout",
       [](ks::KeyServer& s) {
         // Only the three API endpoints are delayed, by 20 seconds against a client timeout of 1
         // second.
         s.update_behaviour([](ks::Behaviour& b) {
           for (const Endpoint e : {Endpoint::kSeeds, Endpoint::kContainers, Endpoint::kUsage}) {
             b.delays[e] = std::chrono::milliseconds(20000);
           }
         });
       },
       "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row ends by destroying its server. The first row uses the one from SetUp, and later
    // rows start their own.
    if (!server_) start();
    UlvoClientSettings s = settings();
    s.timeout = std::chrono::milliseconds(1000);
    auto connection = connect(s);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    UlvoClient& client = *connection->client();
    // The fault comes after the login, so connecting succeeds and only the three calls below meet
    // it.
    c.fault(*server_);

    const auto seed = request_seed(client);
    // Made-up identifiers are enough here because no answer is expected, so the server's opinion
    // of them never shows.
    const auto container = generate_container(client, "0x0900", "seed", kSerial, "{}");
    const auto usage = report_usage(client, "container", kSerial);
    ASSERT_FALSE(seed.has_value());
    ASSERT_FALSE(container.has_value());
    ASSERT_FALSE(usage.has_value());
    for (const std::string& error : {seed.error(), container.error(), usage.error()}) {
      EXPECT_TRUE(error.starts_with("HTTP 0: ")) << error;
      EXPECT_GT(error.size(), std::string_view("HTTP 0: ").size()) << "the transport's text is missing";
      // An empty detail is found in any string, so for the stopped server this check accepts
      // whatever text the transport gives.
      EXPECT_NE(error.find(c.detail), std::string::npos) << error;
    }
    // The first row has already stopped its server, so stop() must tolerate a second call. The
    // connection is a local of the loop body and is destroyed after the server has gone.
    server_->stop();
    server_.reset();
  }
}

}  // namespace
}  // namespace vx::ulvo::live
