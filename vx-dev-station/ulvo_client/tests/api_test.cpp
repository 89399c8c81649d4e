// The seed, container and usage calls: what is sent, how answers are read, the error
// forms, and the three calls against a server that does not answer.
#include "vx/ulvo/api.hpp"

#include <gtest/gtest.h>

#include "scripted_http.hpp"
#include "test_support.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/ulvo/curl_client.hpp"
#include "vx/ulvo/token_response.hpp"

namespace vx::ulvo {
namespace {

using test::answer;
using test::Script;
using test::token_answer;

const ClientEndpoints kApiEndpoints{"https://ulvo.test/api", "https://iam.test/token", "station-client"};

// Each test starts with an open connection whose token is `tok-1`. The script is shared between
// the fixture and the HTTP double that the connection takes over, so a test can still queue
// answers and look at sent requests after the move.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queued before connect() because connecting already asks for a token; without this answer
    // SetUp itself would fail.
    script_->push(token_answer("tok-1", "ref-1", 300));
    auto connection = connect(std::make_unique<test::ScriptedHttp>(script_), kApiEndpoints);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    connection_ = std::make_unique<UlvoConnection>(std::move(*connection));
  }
  UlvoClient& client() { return *connection_->client(); }
  test::SentRequest last() const { return script_->sent().back(); }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::unique_ptr<UlvoConnection> connection_;
};

// The seed text is expected exactly as the JSON spells it, with no decoding step. The token goes
// in its own header and the body stays empty.
TEST_F(Api, SeedRequestIsAnEmptyFormWithTheToken) {
  script_->push(answer(200, R"({"seed":"MDAx","seedUUID":"seed-7"})"));
  const auto seed = request_seed(client());
  ASSERT_TRUE(seed.has_value()) << seed.error();
  EXPECT_EQ(seed->seed_text(), "MDAx");
  EXPECT_EQ(seed->seed_uuid, "seed-7");
  const auto sent = last();
  EXPECT_EQ(sent.method, HttpMethod::Post);
  EXPECT_EQ(sent.url, "https://ulvo.test/api/seeds");
  EXPECT_EQ(sent.header("x-heliot-token"), "tok-1");
  EXPECT_EQ(sent.body, "");
}

// Runs read_seed_response on hand-made answers, without a connection. A 2xx status only means that
// the body gets parsed: the rows with 201 and 204 expect success or a malformed-body error, and
// that error says `HTTP 200` whatever the 2xx status was. Other statuses give the status and the
// body as text, with a byte that is not UTF-8 replaced by U+FFFD.
TEST(SeedAnswer, StatusAndBodyRules) {
  const struct {
    std::uint16_t status;
    std::string body;
    std::string seed;  // empty: an error is expected
    // An empty seed is refused while an empty seedUUID is accepted, so `seed` alone can decide
    // which branch a row takes. Byte positions count from 1: the stray `x` is the 29th character,
    // and the body cut after 19 characters fails at byte 20, one past its end.
    std::string uuid_or_error;
  } cases[] = {
      {200, R"({"seed":"abc","seedUUID":"u-1"})", "abc", "u-1"},
      {201, R"({"seed":"abc","seedUUID":"u-1","other":[1,2]})", "abc", "u-1"},
      {200, " \n\t{\"seed\":\"abc\",\"seedUUID\":\"\"}  \n", "abc", ""},
      {200, R"({"seed":"","seedUUID":"u"})", "", "HTTP 200: malformed 2xx response: seed response contained an empty seed"},
      {200, R"({"seed":12,"seedUUID":"u"})", "", "HTTP 200: malformed 2xx response: seed response contained no seed"},
      {200, R"({"seedUUID":"u"})", "", "HTTP 200: malformed 2xx response: seed response contained no seed"},
      {200, R"({"seed":"abc"})", "", "HTTP 200: malformed 2xx response: seed response contained no seedUUID"},
      {204, R"({"seed":"abc","seedUUID":null})", "", "HTTP 200: malformed 2xx response: seed response contained no seedUUID"},
      {201, "[1]", "", "HTTP 200: malformed 2xx response: seed response: expected a JSON object"},
      {201, "", "", "HTTP 200: malformed 2xx response: seed response: invalid JSON at byte 1"},
      {200, R"({"seed":"a","seedUUID":"u"} x)", "", "HTTP 200: malformed 2xx response: seed response: invalid JSON at byte 29"},
      // Cut off inside the seed: the error gives the place, never the characters read.
      {200, R"({"seed":"SEEDCANARY)", "", "HTTP 200: malformed 2xx response: seed response: invalid JSON at byte 20"},
      {500, "internal", "", "HTTP 500: internal"},
      {404, "", "", "HTTP 404: "},
      {403, "bad \xFF byte", "", "HTTP 403: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    const auto response = answer(c.status, c.body).reply();
    const auto grant = read_seed_response(*response);
    if (!c.seed.empty()) {
      ASSERT_TRUE(grant.has_value()) << c.body << ": " << grant.error();
      EXPECT_EQ(grant->seed_text(), c.seed);
      EXPECT_EQ(grant->seed_uuid, c.uuid_or_error);
      continue;
    }
    ASSERT_FALSE(grant.has_value()) << c.body;
    EXPECT_EQ(grant.error(), c.uuid_or_error);
  }
}

// The same call with full and then with empty arguments. An empty serial or extra is left out of
// the form, while an empty seedUUID is still sent as an empty field. The log line gives the length
// of the extra JSON, 10 for `{"fob":{}}`, in place of its text.
TEST_F(Api, ContainerRequestSendsOnlyTheFieldsItHas) {
  test::LogCapture logs;
  script_->push(answer(200, "\x53\x45\x43\x01 body"));
  auto container = generate_container(client(), "0x0900", "seed-7", "VX-04a1b2", R"({"fob":{}})");
  ASSERT_TRUE(container.has_value()) << container.error();
  EXPECT_EQ(last().url, "https://ulvo.test/api/cryptoContainers");
  EXPECT_EQ(last().header("x-heliot-token"), "tok-1");
  EXPECT_EQ(last().form(), (std::map<std::string, std::string>{
                               {"typeID", "0x0900"}, {"seedUUID", "seed-7"}, {"productSerial", "VX-04a1b2"},
                               {"extra", R"({"fob":{}})"}}));
  EXPECT_TRUE(logs.contains(
      "POST https://ulvo.test/api/cryptoContainers: typeID=0x0900, seedUUID=seed-7, productSerial='VX-04a1b2', extra_len=10"));
  EXPECT_EQ(container->data, test::ascii("\x53\x45\x43\x01 body"));
  EXPECT_EQ(container->status, 200);

  // A 201 with no body and no ID headers is still a success; judging whether an empty container is
  // usable is left to the caller.
  script_->push(answer(201, ""));
  container = generate_container(client(), "0x0900", "", "", "");
  ASSERT_TRUE(container.has_value()) << container.error();
  EXPECT_EQ(last().form(), (std::map<std::string, std::string>{{"typeID", "0x0900"}, {"seedUUID", ""}}));
  EXPECT_TRUE(logs.contains(
      "POST https://ulvo.test/api/cryptoContainers: typeID=0x0900, seedUUID=, productSerial='<absent>', extra_len=0"));
  EXPECT_EQ(container->status, 201);
  EXPECT_TRUE(container->data.empty());
  EXPECT_TRUE(container->container_uuid.empty());
  EXPECT_TRUE(container->container_cid.empty());
}

// Names match without regard to case, and the preferred name wins by rank, not by its place in the
// list: `containeruuid` beats `cryptoDataContainerUUID` even when it comes second. The value is
// checked after the choice, so an unprintable `containeruuid` gives an empty ID and does not fall
// back to the other header. A tab is let through, a bell character is not.
TEST(ContainerIds, HeaderNamesFallbacksAndValues) {
  const struct {
    std::vector<HttpHeader> headers;
    const char* uuid;
    const char* cid;
  } cases[] = {
      {{}, "", ""},
      {{{"containeruuid", "u-1"}, {"cryptodatacontainerid", "c-1"}}, "u-1", "c-1"},
      {{{"ContainerUUID", "u-1"}, {"CryptoDataContainerID", "c-1"}}, "u-1", "c-1"},
      {{{"cryptoDataContainerUUID", "u-2"}, {"cryptocontainerid", "c-2"}}, "u-2", "c-2"},
      {{{"CRYPTODATACONTAINERUUID", "u-2"}, {"CryptoContainerId", "c-2"}}, "u-2", "c-2"},
      {{{"cryptoDataContainerUUID", "u-2"}, {"containeruuid", "u-1"}}, "u-1", ""},  // the first name wins
      {{{"cryptocontainerid", "c-2"}, {"cryptodatacontainerid", "c-1"}}, "", "c-1"},
      {{{"containeruuid", "tab\tok"}}, "tab\tok", ""},
      {{{"containeruuid", "caf\xC3\xA9"}, {"cryptoDataContainerUUID", "u-2"}}, "", ""},  // unprintable: empty
      {{{"containeruuid", "bell\x07"}}, "", ""},
  };
  for (const auto& c : cases) {
    const auto ids = container_ids(c.headers);
    EXPECT_EQ(ids.uuid, c.uuid);
    EXPECT_EQ(ids.cid, c.cid);
  }
}

TEST_F(Api, ContainerAnswerIsLoggedHeaderByHeader) {
  // Created after SetUp has fetched the token, so that the exact list below holds only the lines
  // of this call.
  test::LogCapture logs;
  script_->push(answer(200, "x", {{"ContainerUUID", "u-9"}, {"X-Odd", "caf\xC3\xA9"}, {"cryptocontainerid", "c-9"}}));
  const auto container = generate_container(client(), "0x0900", "s", "", "");
  ASSERT_TRUE(container.has_value()) << container.error();
  EXPECT_EQ(container->container_uuid, "u-9");
  EXPECT_EQ(container->container_cid, "c-9");
  const std::vector<std::string> debug = logs.messages(log::Level::Debug);
  const std::vector<std::string> expected_debug{
      "POST https://ulvo.test/api/cryptoContainers: typeID=0x0900, seedUUID=s, productSerial='<absent>', extra_len=0",
      "generate_container response status: 200", "  header: ContainerUUID: u-9", "  header: X-Odd: ?",
      "  header: cryptocontainerid: c-9"};
  // Compares the whole list, so an extra, missing or reordered debug line fails. The two ID lines
  // checked after it are not in the list, which means they are logged at another level. The
  // unprintable header value shows as `?`.
  EXPECT_EQ(debug, expected_debug);
  EXPECT_TRUE(logs.contains("container UUID: 'u-9'"));
  EXPECT_TRUE(logs.contains("container CID: 'c-9'"));
}

// Two ways a call fails: the server refuses, and the error has its status and body; or no answer
// arrives, and status 0 comes with the transport's own message. An ID header on the 409 changes
// nothing.
TEST_F(Api, ContainerErrorsCarryTheStatusAndBody) {
  script_->push(answer(409, "seed used up", {{"containeruuid", "u-1"}}));
  const auto refused = generate_container(client(), "0x0900", "s", "VX-1", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "HTTP 409: seed used up");
  script_->push(test::no_answer("Operation timed out after 1500 milliseconds"));
  const auto silent = generate_container(client(), "0x0900", "s", "VX-1", "");
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "HTTP 0: Operation timed out after 1500 milliseconds");
}

// The container ID is percent-encoded in the URL, `/` as `%2F` and a space as `%20`, while the log
// line shows it as given. An empty ID is still sent, to a URL that ends in a slash.
TEST_F(Api, UsageReportIsAPutOnTheContainer) {
  test::LogCapture logs;
  const struct {
    const char* uuid;
    std::uint16_t status;
    const char* body;
    const char* url;
    const char* info;
    const char* error;  // empty: success
  } cases[] = {
      {"c-1", 200, "", "https://ulvo.test/api/cryptoContainers/c-1", "Report Usage response: HTTP 200, body: <empty>", ""},
      {"c-2", 204, "noted", "https://ulvo.test/api/cryptoContainers/c-2", "Report Usage response: HTTP 204, body: <5 bytes, logged at debug>", ""},
      {"", 200, "", "https://ulvo.test/api/cryptoContainers/", "Report Usage response: HTTP 200, body: <empty>", ""},
      // The UUID comes from the server: it stays one path segment whatever it holds.
      {"../seeds?x=1#f g", 200, "", "https://ulvo.test/api/cryptoContainers/..%2Fseeds%3Fx%3D1%23f%20g",
       "Report Usage response: HTTP 200, body: <empty>", ""},
      {"c-3", 404, "unknown container", "https://ulvo.test/api/cryptoContainers/c-3",
       "Report Usage response: HTTP 404, body: <17 bytes, logged at debug>", "HTTP 404: unknown container"},
  };
  for (const auto& c : cases) {
    script_->push(answer(c.status, c.body));
    const auto result = report_usage(client(), c.uuid, "VX-04a1");
    EXPECT_EQ(result.has_value(), std::string(c.error).empty()) << c.url;
    if (!result) {
      EXPECT_EQ(result.error(), c.error);
    }
    const auto sent = last();
    EXPECT_EQ(sent.method, HttpMethod::Put);
    EXPECT_EQ(sent.url, c.url);
    EXPECT_EQ(sent.form(), (std::map<std::string, std::string>{{"status", "success"}, {"productSerial", "VX-04a1"}}));
    EXPECT_TRUE(logs.contains(fmt::format("PUT https://ulvo.test/api/cryptoContainers/{}: status='success', productSerial='VX-04a1'", c.uuid)));
    EXPECT_TRUE(logs.contains(c.info)) << c.info;
    // An empty text is found at position 0 of every line, so the check on the info lines below
    // would fail for rows without a body.
    if (std::string_view(c.body).empty()) continue;
    // The server's words reach the log at debug only.
    EXPECT_TRUE(logs.contains(fmt::format("Report Usage response body: {}", c.body)));
    for (const auto& line : logs.messages(log::Level::Info)) EXPECT_EQ(line.find(c.body), std::string::npos) << line;
  }
}

// The token is accepted at login and refused only when it is about to become a header, where a
// line feed would end the header line. The error has status 0, as when no answer arrives, and the
// count of 1 is the token request: the seed request never left.
TEST_F(Api, ATokenThatCannotBeAHeaderIsNotSent) {
  auto fresh = std::make_shared<Script>();
  fresh->push(token_answer("bad\\u000atoken", "", 300));  // a line feed once decoded
  auto connection = connect(std::make_unique<test::ScriptedHttp>(fresh), kApiEndpoints);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  const auto seed = request_seed(*connection->client());
  ASSERT_FALSE(seed.has_value());
  EXPECT_EQ(seed.error(), "HTTP 0: x-heliot-token: the access token is not a valid header value");
  EXPECT_EQ(fresh->count(), 1U);
}

// The real HTTPS client towards a port nobody listens on; tokens come from the script.
TEST(UnreachableServer, EveryCallReportsStatusZeroWithTheConnectionError) {
  const fixtures::TempDir dir("vx-ulvo-unreachable");
  auto key = test::generate_p256();
  // One certificate serves as both the CA and the client certificate; it only has to load, as no
  // TLS handshake takes place with a closed port.
  auto cert = test::make_certificate(key.get(), "station");
  const std::string cert_pem = test::certificate_pem(cert.get());
  test::write_file(dir.path() / "ca.pem", cert_pem);
  test::write_file(dir.path() / "client.pem", cert_pem);
  test::write_file(dir.path() / "client.key", test::private_key_pem(key.get(), test::KeyFile::Plain));
  UlvoClientSettings settings;
  settings.ca_certificate_path = (dir.path() / "ca.pem").string();
  settings.client_certificate_path = (dir.path() / "client.pem").string();
  settings.client_key_path = (dir.path() / "client.key").string();
  settings.timeout = std::chrono::milliseconds(10000);
  const std::string base = "https://127.0.0.1:" + std::to_string(test::closed_port());
  settings.base_url = base + "/api";
  settings.token_url = base + "/realms/f/protocol/openid-connect/token";
  settings.client_id = "station";

  // With the real client for everything, connecting already fails at the token request, so none of
  // the three calls could be reached this way.
  const auto direct = connect(settings);
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().starts_with("IAM request failed: ")) << direct.error();
  EXPECT_NE(direct.error().find("127.0.0.1"), std::string::npos) << direct.error();

  auto http = build_http_client(settings);
  ASSERT_TRUE(http.has_value()) << http.error().text;
  auto tokens = std::make_shared<Script>();
  tokens->push(token_answer("tok", "ref", 300));
  // Requests to the token URL are answered from the script and the others go to the real client,
  // so login succeeds and each call below fails on its own connection.
  auto connection = connect(std::make_unique<test::RoutingHttp>(settings.token_url, tokens, std::move(*http)),
                            ClientEndpoints{settings.base_url, settings.token_url, settings.client_id});
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto& client = *connection->client();

  const auto seed = request_seed(client);
  const auto container = generate_container(client, "0x0900", "s", "VX-1", "{}");
  const auto usage = report_usage(client, "c-1", "VX-1");
  ASSERT_FALSE(seed.has_value());
  ASSERT_FALSE(container.has_value());
  ASSERT_FALSE(usage.has_value());
  for (const std::string& error : {seed.error(), container.error(), usage.error()}) {
    EXPECT_TRUE(error.starts_with("HTTP 0: ")) << error;
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
  }
}

// A server answer nested far deeper than any real one (600 KB of arrays) is refused with a
// clear text, as a seed answer and as a token answer; nesting that a real answer could have,
// and brackets inside strings, are read as before.
TEST(NestedAnswers, DeepNestingIsRefusedShallowNestingRead) {
  // The object itself is level 1, so the 32nd bracket reaches level 33 and the scan stops there,
  // before the parser sees the body.
  const std::string deep = R"({"seed":"abc","seedUUID":"u","x":)" + std::string(600000, '[') + std::string(600000, ']') + "}";
  HttpResponse response;
  response.status = 200;
  response.body = SecretBytes(test::ascii(deep));
  const auto grant = read_seed_response(response);
  ASSERT_FALSE(grant.has_value());
  EXPECT_EQ(grant.error(), "HTTP 200: malformed 2xx response: seed response: JSON nested deeper than 32 levels");
  const auto token = parse_token_response(test::ascii(deep));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), "JSON nested deeper than 32 levels");

  // Exactly at the limit: the object and 31 arrays make 32 levels. The 40 brackets inside the seed
  // would alone pass the limit if strings were counted, and the escaped quote must not end the
  // string, or the bracket after it would count as well.
  const std::string shallow = R"({"seed":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[","seedUUID":"u","x":)" +
                              std::string(31, '[') + std::string(31, ']') + "}";
  response.body = SecretBytes(test::ascii(shallow));
  const auto read = read_seed_response(response);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->seed_text(), std::string(40, '[') + "\"[");
}

}  // namespace
}  // namespace vx::ulvo
