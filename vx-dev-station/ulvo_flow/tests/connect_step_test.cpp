// The connect step against the local key server: what it shows and keeps for each way it
// can end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/flow_fixture.hpp"

namespace vx::ulvo_flow::testing {
namespace {

using key_server::Behaviour;
using key_server::Endpoint;

// ByteView takes unsigned bytes, hence the cast; an empty text becomes an empty secret, which one
// of the cases below relies on.
SecretBytes secret(std::string_view text) {
  return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Walks connect_step through its possible ends with one valid configuration and a table of faults.
// The cases follow its progress: configuration, private key, login, seed, key derivation,
// connected.
TEST_F(UlvoFlowTest, ConnectStepOutcomes) {
  ConfigOptions options;
  options.station_id = "LINE-7";
  options.key_bundle_type = "prod";
  const auto config = keys.write_config(dir.path(), options);
  // What the configuration must yield. The signing key pointer is null here because the loop
  // clears it before comparing; the key itself is checked separately.
  const ServerValues loaded{"LINE-7", "0x0900", "prod", (flow_pki() / "signing-pub.pem").string(), nullptr};
  struct Case {
    std::string name;
    std::string path;
    std::string passphrase;
    std::function<void(Behaviour&)> fault;
    std::string status;
    std::string error;  // a prefix; empty: no error
    bool connection;
    bool connected;
    provision::ErrorKind kind;
    std::string cause{};  // in an error line of the log; empty: the error's own text
  };
  const Case cases[] = {
      {"no such configuration", (dir.path() / "absent.toml").string(), std::string(kPkiPassphrase), nullptr, "",
       "Config parse error: read " + (dir.path() / "absent.toml").string() + ": No such file or directory", false,
       false, provision::ErrorKind::Setup},
      // The operator reads what to correct; the log keeps why.
      {"wrong passphrase", config.string(), "vx-test-passphrasX", nullptr, "", "Wrong key passphrase", false, false,
       provision::ErrorKind::WrongPassphrase, "key server connect failed: decrypt private key: "},
      {"empty passphrase", config.string(), "", nullptr, "", "Wrong key passphrase", false, false,
       provision::ErrorKind::WrongPassphrase, "key server connect failed: private key is encrypted but no passphrase provided"},
      {"login refused", config.string(), std::string(kPkiPassphrase),
       [](Behaviour& b) {
         b.failures[Endpoint::kPasswordGrant] = {401, "invalid_grant", 1};
       },
       "", "IAM auth failed (HTTP 401): invalid_grant", false, false, provision::ErrorKind::KeyServer},
      {"seed refused", config.string(), std::string(kPkiPassphrase), [](Behaviour& b) { b.seed_status = 503; },
       std::string(kConnectingStatus), "HTTP 503: ", true, false, provision::ErrorKind::KeyServer},
      {"seed not usable", config.string(), std::string(kPkiPassphrase),
       [](Behaviour& b) { b.seed_text = "not base64!"; },
       "Seed received, KDF failed: base64 decode seed: ", "KDF: base64 decode seed: ", true, false,
       provision::ErrorKind::KeyServer},
      {"connected, path with spaces around it", "  " + config.string() + " \t", std::string(kPkiPassphrase), nullptr,
       std::string(kConnectedStatus), "", true, true, provision::ErrorKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's fault and empties the request log, so the faults do not add up
    // and the seed count below covers a single connect.
    keys.server().reset();
    if (c.fault) keys.server().update_behaviour(c.fault);
    logs.clear();

    const ConnectOutcome outcome = connect_step(c.path, secret(c.passphrase));
    EXPECT_TRUE(outcome.status.starts_with(c.status)) << outcome.status;
    // Every string starts with an empty prefix, so the check above proves nothing for an empty
    // status; this one demands that it really is empty.
    if (c.status.empty()) {
      EXPECT_EQ(outcome.status, "");
    }
    if (c.error.empty()) {
      // The message after << is evaluated just when the check fails, which is when the error
      // exists and may be dereferenced.
      EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
    } else {
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_TRUE(outcome.error->starts_with(c.error)) << *outcome.error;
      // Normally the log must hold the same error the operator sees. The two passphrase cases
      // differ: the operator reads "Wrong key passphrase", and the log must hold the underlying
      // cause.
      const std::string cause = c.cause.empty() ? *outcome.error : c.cause;
      const auto errors = logs.messages(log::Level::Error);
      EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                              [&](const std::string& e) { return e.find(cause) != std::string::npos; }))
          << ::testing::PrintToString(errors);
    }
    EXPECT_EQ(outcome.error_kind, c.kind);
    EXPECT_EQ(outcome.connection != nullptr, c.connection);
    EXPECT_EQ(outcome.connected, c.connected);
    EXPECT_EQ(outcome.container_key.has_value(), c.connected);
    // Values come back from every case whose configuration could be read, even when the passphrase
    // or the login then fails.
    if (c.name == "no such configuration") {
      EXPECT_FALSE(outcome.values.has_value());
    } else {
      ASSERT_TRUE(outcome.values.has_value());
      ASSERT_NE(outcome.values->signing_key, nullptr) << "the signing key is read once, here";
      EXPECT_FALSE(outcome.values->signing_key->modulus.empty());
      // Compared through a copy with the pointer cleared, since the address of a loaded key cannot
      // be known in advance.
      ServerValues shown = *outcome.values;
      shown.signing_key = nullptr;
      EXPECT_EQ(shown, loaded);
    }
    // The seed is kept as soon as the server has delivered it. In "seed not usable" the outcome
    // therefore has a seed but no container key, while "seed refused" has a connection and no
    // seed.
    const bool seeded = c.connection && c.name != "seed refused";
    EXPECT_EQ(!outcome.seed.seed_uuid.empty(), seeded);
    EXPECT_EQ(!outcome.seed.seed.empty(), seeded);
    if (c.connected) {
      EXPECT_EQ(outcome.container_key->bytes.size(), 32u);
      EXPECT_EQ(keys.server().request_log().count(Endpoint::kSeeds), 1) << "one seed per connect";
    }
    // Searching the log for an empty string would say nothing, so the empty passphrase is left
    // out.
    if (!c.passphrase.empty()) {
      EXPECT_FALSE(logs.mentions(c.passphrase)) << "the passphrase is never logged";
    }
  }
}

// A signing key the station cannot use stops the connect step with the file's name, before
// the server is asked for anything (no login, no seed, no container).
TEST_F(UlvoFlowTest, ASigningKeyThatCannotBeReadFailsTheConnectStep) {
  const auto not_a_key = dir.path() / "not-a-key.pem";
  // A correct PEM frame around three bytes, too few for a public key. The temporary stream closes
  // at the end of the statement, so the file is complete before connect_step reads it.
  std::ofstream(not_a_key) << "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  const auto absent = dir.path() / "absent.pem";
  // Three different reasons for an unusable key: nothing at the path, a directory in place of a
  // file, and a readable file without a key in it.
  const struct {
    std::filesystem::path key;
    std::string error;  // a prefix
  } cases[] = {
      {absent, "Signing key: cannot read " + absent.string() + ": "},
      {dir.path(), "Signing key: cannot read " + dir.path().string() + ": not a regular file"},
      {not_a_key, "Signing key: " + not_a_key.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.string());
    keys.server().reset();
    // The configuration is written anew for each case, as the key's path is part of it.
    ConfigOptions options;
    options.signing_pubkey = c.key;
    const auto config = keys.write_config(dir.path(), options);
    const ConnectOutcome outcome = connect_step(config.string(), secret(kPkiPassphrase));
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->starts_with(c.error)) << *outcome.error;
    EXPECT_EQ(outcome.status, "");
    EXPECT_EQ(outcome.connection, nullptr);
    EXPECT_FALSE(outcome.connected);
    // The whole log is checked, not one endpoint, so any request at all fails the test. front() is
    // evaluated just on failure, when the log has at least one line.
    EXPECT_TRUE(keys.server().request_log().lines.empty()) << keys.server().request_log().lines.front();
  }
}

// The text is well-formed TOML with a single setting, so the "TOML parse: " prefix also covers a
// configuration whose content is not accepted, not just broken syntax. The login count shows that
// connect_step stopped before asking the server.
TEST_F(UlvoFlowTest, AConfigurationThatDoesNotParse) {
  const auto path = dir.path() / "broken.toml";
  std::ofstream(path) << "iam_base_url = \"https://x\"\n";
  const ConnectOutcome outcome = connect_step(path.string(), secret(kPkiPassphrase));
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_TRUE(outcome.error->starts_with("Config parse error: TOML parse: ")) << *outcome.error;
  EXPECT_EQ(outcome.connection, nullptr);
  EXPECT_EQ(keys.server().request_log().count(Endpoint::kPasswordGrant), 0);
}

}  // namespace
}  // namespace vx::ulvo_flow::testing
