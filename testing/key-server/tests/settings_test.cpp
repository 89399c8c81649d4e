// Token bookkeeping, the behaviour's JSON form and the command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vx/key_server/behaviour.hpp"
#include "vx/key_server/command_line.hpp"
#include "vx/key_server/tokens.hpp"

namespace vx::key_server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Expiry is tested by passing the store a later time than this one, so no test has to sleep or
// read a clock.
const TimePoint kStart = TimePoint{} + 1000h;

TEST(KeyServerTokens, AccessTokenLivesForItsLifetimeOnly) {
  TokenStore store;
  // The lifetimes are given as access, then refresh; the last argument asks for a refresh token as
  // well.
  auto issued = store.issue(kStart, {300s, 1800s}, true);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->expires_in, 300s);
  EXPECT_EQ(issued->refresh_expires_in, 1800s);
  EXPECT_NE(issued->access_token, issued->refresh_token);
  EXPECT_TRUE(store.access_valid(issued->access_token, kStart));
  EXPECT_TRUE(store.access_valid(issued->access_token, kStart + 299s));
  // The end of a lifetime is exclusive: a token issued for 300s still passes at +299s and is
  // refused at exactly +300s.
  EXPECT_FALSE(store.access_valid(issued->access_token, kStart + 300s));
  EXPECT_FALSE(store.access_valid(issued->refresh_token, kStart)) << "a refresh token is no access token";
  EXPECT_FALSE(store.access_valid("", kStart));
}

TEST(KeyServerTokens, RotationUsesUpTheRefreshToken) {
  TokenStore store;
  // The lifetimes that `{}` stands for must outlast the 11 seconds used below. Otherwise the
  // second refusal would show expiry and not rotation.
  auto first = store.issue(kStart, {}, true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(store.redeem_refresh(first->refresh_token, kStart + 10s, true));
  // The last argument of the first redemption asked for rotation, so the same token is spent one
  // second later although its time has not run out.
  EXPECT_FALSE(store.redeem_refresh(first->refresh_token, kStart + 11s, true));
}

TEST(KeyServerTokens, WithoutRotationTheRefreshTokenStays) {
  TokenStore store;
  auto first = store.issue(kStart, {}, true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(store.redeem_refresh(first->refresh_token, kStart + 10s, false));
  // Without rotation a redemption leaves the token in the store, so it can be redeemed a second
  // time.
  EXPECT_TRUE(store.redeem_refresh(first->refresh_token, kStart + 20s, false));
  // Redeeming a refresh token, even repeatedly, must not make it pass as an access token.
  EXPECT_FALSE(store.access_valid(first->refresh_token, kStart));
}

TEST(KeyServerTokens, RefreshTokenExpiresAndRevokeForgetsAll) {
  TokenStore store;
  auto first = store.issue(kStart, {60s, 120s}, true);
  auto second = store.issue(kStart, {60s, 120s}, true);
  // Asking for no refresh token is not an error: the issue succeeds and the refresh token is an
  // empty string.
  auto bare = store.issue(kStart, {60s, 120s}, false);
  ASSERT_TRUE(first && second && bare);
  EXPECT_TRUE(bare->refresh_token.empty());
  // The refresh lifetime ends exclusively too, at exactly +120s. This token was never redeemed
  // before, so time alone can explain the refusal.
  EXPECT_FALSE(store.redeem_refresh(first->refresh_token, kStart + 120s, false));
  store.revoke_all();
  // Checked at the moment of issue, when neither of the second pair's tokens can have expired, so
  // only revoke_all() can be the cause.
  EXPECT_FALSE(store.access_valid(second->access_token, kStart));
  EXPECT_FALSE(store.redeem_refresh(second->refresh_token, kStart, false));
}

// Input for the round trip below. A setting that kept its default here would pass that test even
// if the patch ignored it, so a new setting needs a line here with a value that differs from its
// default.
Behaviour changed_behaviour() {
  Behaviour b;
  b.lifetimes = {7s, 9s};
  b.issue_refresh_tokens = false;
  b.refresh_omits_refresh_token = true;
  b.refresh_omits_access_token = true;
  b.omit_expires_in = true;
  b.seed_status = 201;
  b.seed_answer = SeedAnswer::kTrailingGarbage;
  b.seed_text = "not base64";
  b.container.bad_signature = true;
  b.container.wrong_session_keys = true;
  b.container.wrong_payload_key = true;
  b.container.private_key = PrivateKeyBlob::kPaddingAt31;
  b.container.signature_form = SignatureForm::kRawDigest;
  b.container.checksum_algorithm = 2;
  b.container.field_count = 10;
  b.container.unknown_fields = 2;
  b.container_headers = ContainerHeaders::kFallback;
  b.check_card_cryptogram = false;
  b.strict_extra = false;
  b.usage_status = 204;
  b.usage_body = "{\"ok\":true}";
  // The members are status, body and remaining count. A count of -1 is also what `--fail` yields
  // when it is given no count.
  b.failures[Endpoint::kRefreshGrant] = {401, "{\"error\":\"invalid_grant\"}", -1};
  b.delays[Endpoint::kSeeds] = 1500ms;
  return b;
}

TEST(KeyServerBehaviourJson, EverySettingSurvivesTheJsonForm) {
  const json changed = behaviour_to_json(changed_behaviour());
  // If both JSON forms were equal, the round trip would hold even for a patch function that did
  // nothing.
  EXPECT_NE(changed, behaviour_to_json(Behaviour{}));
  Behaviour rebuilt;
  // The full JSON form doubles as a patch. Unknown names are refused, so each name that
  // behaviour_to_json writes must also be one that apply_behaviour_patch accepts.
  ASSERT_TRUE(apply_behaviour_patch(rebuilt, changed));
  EXPECT_EQ(behaviour_to_json(rebuilt), changed);
  // And back again. Failures and delays are patched per endpoint, so an empty map in the
  // patch leaves them; everything else returns to the defaults.
  ASSERT_TRUE(apply_behaviour_patch(rebuilt, behaviour_to_json(Behaviour{})));
  json back = behaviour_to_json(rebuilt);
  EXPECT_EQ(back["failures"], changed["failures"]);
  EXPECT_EQ(back["delays_ms"], changed["delays_ms"]);
  json defaults = behaviour_to_json(Behaviour{});
  // Both maps are dropped from both sides, since `back` still carries the refresh-grant failure
  // and the seeds delay while the defaults carry neither.
  for (const char* per_endpoint : {"failures", "delays_ms"}) {
    back.erase(per_endpoint);
    defaults.erase(per_endpoint);
  }
  EXPECT_EQ(back, defaults);
}

TEST(KeyServerBehaviourJson, FailuresAndDelaysAreChangedPerEndpoint) {
  Behaviour b = changed_behaviour();
  // The starting behaviour has a refresh-grant failure and a 1500ms seeds delay. A null removes
  // the failure and a 0 removes the delay, while the containers and usage entries are added, which
  // leaves one entry in each map.
  ASSERT_TRUE(apply_behaviour_patch(b, json::parse(R"({"failures":{"refresh-grant":null,"containers":{"status":503}},
                                                       "delays_ms":{"seeds":0,"usage":20}})")));
  ASSERT_EQ(b.failures.size(), 1u);
  EXPECT_EQ(b.failures.at(Endpoint::kContainers).status, 503);
  // A patch that names only a status fails one request. This differs from the command line, where
  // `--fail refresh-grant:401` without a count gives -1.
  EXPECT_EQ(b.failures.at(Endpoint::kContainers).remaining, 1);
  EXPECT_EQ(b.failures.at(Endpoint::kContainers).body, "injected failure");
  ASSERT_EQ(b.delays.size(), 1u);
  EXPECT_EQ(b.delays.at(Endpoint::kUsage), 20ms);
}

TEST(KeyServerBehaviourJson, BadPatchesNameTheSettingAndChangeNothing) {
  // Each pair is a patch and a fragment of its error. The fragment is searched for within the
  // message, so the message may say more, and a nested setting has to appear with its full dotted
  // path.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"bad_signature":true})", "bad_signature is not a setting"},
      {R"({"container":{"bad_signatur":true}})", "container.bad_signatur is not a setting"},
      {R"({"container":{"checksum_algorithm":4}})", "container.checksum_algorithm must be in 0..3"},
      {R"({"omit_expires_in":1})", "omit_expires_in must be true or false"},
      {R"({"seed_answer":"odd"})", "seed_answer must be one of normal, empty-seed"},
      {R"({"access_token_lifetime_s":0})", "access_token_lifetime_s must be in 1.."},
      {R"({"failures":{"token":{"status":500}}})", "failures.token is not an endpoint"},
      {R"({"failures":{"seeds":{"status":99}}})", "failures.seeds.status must be in 100..599"},
      {R"({"failures":{"seeds":{"code":500}}})", "failures.seeds.code is not a setting"},
      {R"({"delays_ms":{"seeds":-1}})", "delays_ms.seeds must be milliseconds"},
      {R"({"seed_text":5})", "seed_text must be a string or null"},
      {R"([1])", "must be a JSON object"},
  };
  for (const auto& [patch, error] : cases) {
    Behaviour b;
    // A marker that differs from the 201 tried below, so a good member applied before the error
    // was noticed would show up.
    b.usage_status = 299;
    auto applied = apply_behaviour_patch(b, json::parse(patch));
    ASSERT_FALSE(applied) << patch;
    EXPECT_NE(applied.error().find(error), std::string::npos) << applied.error();
    auto with_good_member = json::parse(patch);
    // The array case has no members to extend, and nlohmann::json throws when an array is indexed
    // with a string.
    if (with_good_member.is_object()) {
      with_good_member["usage_status"] = 201;
      EXPECT_FALSE(apply_behaviour_patch(b, with_good_member));
      EXPECT_EQ(b.usage_status, 299) << "a failed patch must not apply its good members";
    }
  }
}

TEST(KeyServerEndpoints, NamesRoundTrip) {
  // Looping over kAllEndpoints means an endpoint added to that list is checked without touching
  // this test.
  for (const Endpoint endpoint : kAllEndpoints) EXPECT_EQ(parse_endpoint(endpoint_name(endpoint)), endpoint);
  EXPECT_EQ(parse_endpoint("token"), std::nullopt);
}

// Parses with a made-up environment in which only KS_PASSWORD is set, so the outcome does not
// depend on the variables of the process that runs the tests.
std::expected<CommandLine, std::string> parse(std::vector<std::string_view> args) {
  return parse_command_line(args, [](const std::string& name) -> std::optional<std::string> {
    if (name == "KS_PASSWORD") return "s3cret";
    return std::nullopt;
  });
}

TEST(KeyServerCommandLine, FlagsBecomeOptions) {
  // The literals after `--key-bundle` join into one argument: a name, then three keys of 32 hex
  // digits separated by colons. `--fail` appears twice because each use adds an entry for its own
  // endpoint.
  auto cl = parse({"--pki", "/p", "--port", "0", "--listen", "0.0.0.0", "--port-file", "/tmp/port", "--realm", "r",
                   "--client-id", "c", "--username", "u", "--password-env", "KS_PASSWORD", "--access-lifetime", "5",
                   "--refresh-lifetime", "60", "--seed-prefix", "000102030405060708090a0b0c0d0e0f", "--key-bundle",
                   "prod=000102030405060708090a0b0c0d0e0f:101112131415161718191a1b1c1d1e1f:"
                   "202122232425262728292a2b2c2d2e2f",
                   "--bad-signature", "--wrong-session-keys", "--no-refresh-tokens", "--container-headers", "none",
                   "--seed-answer", "empty-seed", "--fail", "refresh-grant:401", "--fail", "usage:500:2", "--delay",
                   "seeds:250", "--behaviour", R"({"usage_body":"ok"})", "--no-admin", "--quiet"});
  ASSERT_TRUE(cl) << cl.error();
  const ServerOptions& o = cl->options;
  // Only the folder was given; the parser appends the file names itself.
  EXPECT_EQ(o.ca_cert, "/p/ca.pem");
  EXPECT_EQ(o.server_cert, "/p/server.pem");
  EXPECT_EQ(o.signing_key, "/p/signing.key");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.listen_host, "0.0.0.0");
  EXPECT_EQ(cl->port_file, std::filesystem::path("/tmp/port"));
  EXPECT_EQ(o.realm, "r");
  EXPECT_EQ(o.client_id, "c");
  EXPECT_EQ(o.username, "u");
  EXPECT_EQ(o.password, "s3cret");
  // The 32 hex digits make 16 bytes, so index 15 is the last one and holds the final pair, 0f.
  EXPECT_EQ(o.seed_prefix[15], 0x0f);
  ASSERT_EQ(o.key_bundles.count("prod"), 1u);
  // The third key of the bundle is the dek, and it starts with the digits 20.
  EXPECT_EQ(o.key_bundles.at("prod").dek[0], 0x20);
  // No flag named this bundle, so `--key-bundle` must add to the bundles already there and not
  // replace them.
  EXPECT_EQ(o.key_bundles.count("dev"), 1u);
  const Behaviour& b = o.behaviour;
  EXPECT_EQ(b.lifetimes.access, 5s);
  EXPECT_EQ(b.lifetimes.refresh, 60s);
  EXPECT_TRUE(b.container.bad_signature);
  EXPECT_TRUE(b.container.wrong_session_keys);
  // This flag was left out; the check catches a parser that sets it along with its neighbours.
  EXPECT_FALSE(b.container.wrong_payload_key);
  EXPECT_FALSE(b.issue_refresh_tokens);
  EXPECT_EQ(b.container_headers, ContainerHeaders::kNone);
  EXPECT_EQ(b.seed_answer, SeedAnswer::kEmptySeed);
  EXPECT_EQ(b.failures.at(Endpoint::kRefreshGrant).status, 401);
  EXPECT_EQ(b.failures.at(Endpoint::kRefreshGrant).remaining, -1);
  EXPECT_EQ(b.failures.at(Endpoint::kUsage).remaining, 2);
  EXPECT_EQ(b.delays.at(Endpoint::kSeeds), 250ms);
  // The JSON given to `--behaviour` is merged into the same behaviour the flags write to, so the
  // flag settings checked above have to survive it.
  EXPECT_EQ(b.usage_body, "ok");
  EXPECT_FALSE(o.admin);
  EXPECT_TRUE(cl->quiet);
}

TEST(KeyServerCommandLine, ExplicitPathsOverrideThePkiFolder) {
  // `--cert` comes before `--pki` on purpose: an explicit path must win whatever the order, so the
  // folder may fill in only what no flag has set. The server key has no flag here and therefore
  // comes from the folder. The three fob options go together, as giving the key alone is an error.
  auto cl = parse({"--cert", "/x/s.pem", "--pki", "/p", "--fob-root-cert", "/r", "--fob-ica-cert", "/i",
                   "--fob-ica-key", "/k"});
  ASSERT_TRUE(cl) << cl.error();
  EXPECT_EQ(cl->options.server_cert, "/x/s.pem");
  EXPECT_EQ(cl->options.server_key, "/p/server.key");
  EXPECT_EQ(cl->options.fob_ica_key, "/k");
  EXPECT_EQ(cl->options.port, 8443);
}

TEST(KeyServerCommandLine, ErrorsNameTheFlag) {
  // Cases about another flag also pass `--pki /p`, so that a missing client CA certificate cannot
  // be what fails them. Port 70000 is just a number above 65535, and `abcd` is valid hex but too
  // short. A bad `--container-headers` value is reported under the setting's JSON name, with an
  // underscore.
  const std::pair<std::vector<std::string_view>, const char*> cases[] = {
      {{"--pki"}, "--pki: missing value"},
      {{"--pki", "/p", "--port", "70000"}, "--port: expected a number 0..65535"},
      {{"--pki", "/p", "--fail", "token:500"}, "--fail: unknown endpoint 'token'"},
      {{"--pki", "/p", "--fail", "seeds"}, "--fail: expected ENDPOINT:STATUS[:COUNT]"},
      {{"--pki", "/p", "--delay", "seeds:x"}, "--delay: expected a number"},
      {{"--pki", "/p", "--seed-prefix", "abcd"}, "--seed-prefix: expected 32 hex digits"},
      {{"--pki", "/p", "--key-bundle", "x=00"}, "--key-bundle: each key must be 32 hex digits"},
      {{"--pki", "/p", "--password-env", "UNSET_VARIABLE"}, "UNSET_VARIABLE is not set"},
      {{"--pki", "/p", "--container-headers", "some"}, "container_headers must be one of"},
      {{"--pki", "/p", "--behaviour", "{"}, "--behaviour: not valid JSON"},
      {{"--pki", "/p", "--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--port", "1"}, "no client CA certificate given"},
      {{"--pki", "/p", "--fob-ica-key", "/k"}, "fob PKI: give the root certificate"},
  };
  for (const auto& [args, error] : cases) {
    auto cl = parse(args);
    ASSERT_FALSE(cl) << error;
    EXPECT_NE(cl.error().find(error), std::string::npos) << cl.error();
  }
}

TEST(KeyServerCommandLine, HelpNeedsNothingElse) {
  // Asking for help must succeed without a PKI, although the same command line without `--help`
  // would be refused for lacking a CA certificate.
  auto cl = parse({"--help"});
  ASSERT_TRUE(cl) << cl.error();
  EXPECT_TRUE(cl->help);
  EXPECT_NE(usage_text().find("--pki DIR"), std::string::npos);
}

}  // namespace
}  // namespace vx::key_server
