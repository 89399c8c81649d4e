// vx-station-cli keys: a key ceremony's components into a SoftHSM2 token made in this test's
// run folder (never the machine's tokens), and the key profiles listed with their check
// values. No key or component ever shows in the output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli_json_lines.hpp"
#include "vx/base/hex.hpp"
#include "vx/cli/cli.hpp"
#include "vx/cli/key_components.hpp"
#include "vx/fixtures/temp_dir.hpp"
#include "vx/scp03/key_check_value.hpp"
#include "vx/scp03/token_keys.hpp"
#include "vx/station/dev_profiles.hpp"
#include "vx/test_token/softhsm.hpp"

namespace vx::cli {
namespace {

constexpr const char* kToken = "vx-ceremony";

// The development keys and their check values, as the custodians' sheets would have them.
constexpr std::string_view kEnc = "404142434445464748494a4b4c4d4e4f";
constexpr std::string_view kMac = "505152535455565758595a5b5c5d5e5f";
constexpr std::string_view kDek = "606162636465666768696a6b6c6d6e6f";
constexpr std::string_view kA = "0123456789abcdeffedcba9876543210";
constexpr std::string_view kB = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// Each development key split by hand: two components (A and the key XOR A), or three (A, B
// and the key XOR A XOR B). The XORs and check values were worked out apart from the code.
struct Split {
  const char* name;
  std::string_view key;
  std::string_view key_kcv;
  std::vector<std::string_view> components;
  std::vector<std::string_view> component_kcvs;
};
const std::vector<Split>& splits() {
  static const std::vector<Split> table = {
      {"ENC in two", kEnc, "504A77", {kA, "41620724cdee8ba8b695f0d33a197c5f"}, {"CDFBF8", "AFAB84"}},
      {"MAC in two", kMac, "F2A8DF", {kA, "51721734ddfe9bb8a685e0c32a096c4f"}, {"CDFBF8", "059AB4"}},
      {"DEK in two", kDek, "D7D0E4", {kA, "61422704edceab8896b5d0f31a395c7f"}, {"CDFBF8", "ADF1D9"}},
      {"ENC in three", kEnc, "504A77", {kA, kB, "b183d5e7794b1d2fcefcaa9806346250"}, {"CDFBF8", "84D1F6", "C7157A"}},
      {"MAC in three", kMac, "F2A8DF", {kA, kB, "a193c5f7695b0d3fdeecba8816247240"}, {"CDFBF8", "84D1F6", "4D8BB8"}},
      {"DEK in three", kDek, "D7D0E4", {kA, kB, "91a3f5c7596b3d0feedc8ab826144270"}, {"CDFBF8", "84D1F6", "943524"}},
  };
  return table;
}

SecretBytes secret(std::string_view hex_text) { return SecretBytes(*hex::decode(hex_text)); }

TEST(KeyComponents, TheKeyIsTheXorOfItsComponents) {
  for (const Split& split : splits()) {
    SCOPED_TRACE(split.name);
    std::vector<SecretBytes> parts;
    for (std::size_t i = 0; i < split.components.size(); ++i) {
      auto parsed = parse_component(split.components[i]);
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(scp03::key_check_value(parsed->view()).value_or(""), split.component_kcvs[i]);
      parts.push_back(std::move(*parsed));
    }
    const SecretBytes key = combine_components(parts);
    EXPECT_EQ(hex::encode(key.view()), split.key);
    EXPECT_EQ(scp03::key_check_value(key.view()).value_or(""), split.key_kcv);
  }
  // Typed as on the sheet: either case, blanks around it.
  EXPECT_EQ(hex::encode(parse_component("  0123456789ABCDEFfedcba9876543210\t")->view()), kA);
}

// A file's fault names its line and component, never its text.
TEST(KeyComponents, AComponentsFileIsReadStrictly) {
  const std::string good = fmt::format("# ceremony\nenc 1 {0}\nENC 2 {0}\n\nmac 2 {0}\nmac 1 {0}\ndek 1 {0}\ndek 2 {0}\n", kA);
  ASSERT_TRUE(parse_component_file(good, 2).has_value());
  struct Case {
    std::string text;
    int count;
    std::string error;
  };
  const std::string rest = fmt::format("mac 1 {0}\nmac 2 {0}\ndek 1 {0}\ndek 2 {0}\n", kA);
  const std::vector<Case> cases = {
      {fmt::format("enc 1 {}\nenc 2 0123456789abcdeffedcba987654321\n", kA) + rest, 2,
       "line 2: ENC component 2 is not 32 hex digits"},
      {fmt::format("enc 1 {}\nenc 2 0123456789abcdeffedcba987654321g\n", kA) + rest, 2,
       "line 2: ENC component 2 is not 32 hex digits"},
      {fmt::format("enc 1 {0}\nenc 2 {0}\nenc 3 {0}\n", kA) + rest, 2, "line 3: ENC component 3 of 2"},
      {fmt::format("enc 1 {0}\nenc 1 {0}\n", kA), 2, "line 2: ENC component 1 given twice"},
      {fmt::format("enc 1 {0}\nkey 2 {0}\n", kA), 2, "line 2: not 'enc|mac|dek N <32 hex digits>'"},
      {fmt::format("enc 0 {0}\n", kA), 2, "line 1: not 'enc|mac|dek N <32 hex digits>'"},
      {fmt::format("enc {0}\n", kA), 2, "line 1: not 'enc|mac|dek N <32 hex digits>'"},
      {good, 3, "ENC component 3 is missing"},
      {fmt::format("enc 1 {0}\nenc 2 {0}\n", kA), 2, "MAC component 1 is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto parsed = parse_component_file(c.text, c.count);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

struct KeysRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> prompts;
};

// The command line on a SoftHSM2 token of this test's own, the PINs from its run folder.
class CliKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_token::softhsm_installed()) GTEST_SKIP() << test_token::kNotInstalled;
    auto& store = test_token::SoftHsm::process();
    const auto made = store.add_token(kToken, {});
    ASSERT_TRUE(made.has_value()) << made.error();
    scp03::TokenAccess::process().set_pin_source([](std::string_view token) { return test_token::SoftHsm::process().pin(token); });
  }

  // `typed`: what the terminal gives, one line per prompt.
  KeysRun run(const std::vector<std::string>& args, std::vector<std::string> typed = {}) {
    KeysRun result;
    std::ostringstream out;
    std::ostringstream err;
    const std::atomic<bool> stop{false};
    CliEnvironment env{{}, stop};
    std::size_t next = 0;
    env.typed_secret = [&](std::string_view prompt, std::string_view) -> std::expected<SecretBytes, std::string> {
      result.prompts.emplace_back(prompt);
      if (next == typed.size()) return std::unexpected(std::string("no key component: not run on a terminal"));
      const std::string& line = typed[next++];
      return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    };
    result.status = run_cli(args, out, err, env);
    result.out = out.str();
    result.err = err.str();
    testing::expect_json_lines_match_schema(args, result.out, result.err);
    return result;
  }

  std::filesystem::path file(const std::string& name, const std::string& text, std::filesystem::perms mode) {
    const auto path = dir.path() / name;
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
    return path;
  }
  // The components of one split per key, as a custodians' file.
  std::filesystem::path components_file(const std::string& name, std::size_t first_split) {
    std::string text = "# one line per component\n";
    for (std::size_t k = 0; k < 3; ++k) {
      const Split& split = splits()[first_split + k];
      for (std::size_t i = 0; i < split.components.size(); ++i) {
        text += fmt::format("{} {} {}\n", key_suffix(kCeremonyKeys[k]), i + 1, split.components[i]);
      }
    }
    return file(name, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  static std::vector<std::string> import_args(const std::string& prefix, std::initializer_list<std::string> more) {
    std::vector<std::string> args = {"--json", "keys", "import", "--token",
                                     fmt::format("pkcs11:token={}?module-path={}", kToken, test_token::kSoftHsmModule),
                                     "--label", prefix};
    args.insert(args.end(), more);
    return args;
  }

  static std::vector<nlohmann::json> lines(const std::string& out) {
    std::vector<nlohmann::json> parsed;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) parsed.push_back(nlohmann::json::parse(line, nullptr, false));
    return parsed;
  }

  static scp03::TokenKeyRefs refs(const std::string& prefix) {
    const auto uri = [&](const char* key) {
      return scp03::parse_pkcs11_uri(fmt::format("pkcs11:token={};object={}-{}", kToken, prefix, key)).value();
    };
    return {test_token::kSoftHsmModule, uri("enc"), uri("mac"), uri("dek")};
  }

  fixtures::TempDir dir{"vx-keys"};
};

// No key, no component: nothing that reads as 16 bytes of hex.
void expect_no_key_in(const std::string& text) {
  static const std::regex key("[0-9A-Fa-f]{32}");
  EXPECT_FALSE(std::regex_search(text, key)) << text;
}

// Two components and three: each key's line has the check values of its components and of
// itself, the token holds the keys the components make, and the station's token back end
// computes with them what it computes with the development keys in memory.
TEST_F(CliKeys, ImportedComponentsMakeTheDevelopmentKeys) {
  struct Case {
    const char* prefix;
    const char* components;
    std::size_t first_split;
  };
  for (const Case& c : {Case{"two", "2", 0}, Case{"three", "3", 3}}) {
    SCOPED_TRACE(c.prefix);
    const auto path = components_file(std::string(c.prefix) + ".txt", c.first_split);
    const KeysRun imported = run(import_args(c.prefix, {"--components", c.components, "--from-file", path.string()}));
    ASSERT_EQ(imported.status, kExitSuccess) << imported.out << imported.err;
    EXPECT_TRUE(imported.prompts.empty()) << "a file is never asked for at the terminal";
    expect_no_key_in(imported.out + imported.err);
    const auto records = lines(imported.out);
    ASSERT_EQ(records.size(), 3u) << imported.out;
    for (std::size_t k = 0; k < 3; ++k) {
      const Split& split = splits()[c.first_split + k];
      const std::string suffix(key_suffix(kCeremonyKeys[k]));
      EXPECT_EQ(records[k]["key"], suffix);
      EXPECT_EQ(records[k]["label"], std::string(c.prefix) + "-" + suffix);
      EXPECT_EQ(records[k]["token"], "pkcs11:token=vx-ceremony");
      EXPECT_EQ(records[k]["kcv"], split.key_kcv);
      EXPECT_EQ(records[k]["components"], nlohmann::json(split.component_kcvs));
      // The DEK may encrypt: the token's own check value agrees. K-ENC and K-MAC may only sign.
      EXPECT_EQ(records[k]["kcv_in_token"], k == 2 ? std::string(split.key_kcv) : "unknown");
    }

    auto profile = station::KeyProfile{"ceremony", station::kA73cOefId, refs(c.prefix)};
    auto in_token = station::open_key_set(profile);
    ASSERT_TRUE(in_token.has_value()) << in_token.error();
    const scp03::MemoryKeySet in_memory(secret(kEnc), secret(kMac), secret(kDek));
    const scp03::Challenge host{1, 2, 3, 4, 5, 6, 7, 8};
    const scp03::Challenge card{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const auto expected = in_memory.session_keys(host, card);
    const auto derived = (*in_token)->session_keys(host, card);
    ASSERT_TRUE(expected && derived) << (derived ? "" : derived.error().text());
    EXPECT_EQ(hex::encode(derived->s_enc.view()), hex::encode(expected->s_enc.view()));
    EXPECT_EQ(hex::encode(derived->s_mac.view()), hex::encode(expected->s_mac.view()));
    EXPECT_EQ(hex::encode(derived->s_rmac.view()), hex::encode(expected->s_rmac.view()));
    const Bytes blocks(32, 0xA5);
    EXPECT_EQ(hex::encode((*in_token)->encrypt_with_dek(blocks)->view()),
              hex::encode(in_memory.encrypt_with_dek(blocks)->view()));
  }
}

// At the terminal each component is asked for by its place; one that is not 32 hex digits is
// asked for again, and each one's check value is shown at once.
TEST_F(CliKeys, TypedComponentsAreAskedForAgainUntilTheyAreHex) {
  std::vector<std::string> typed = {"4041 4243", std::string(kEnc)};
  typed.emplace_back(32, '0');
  for (const std::string_view key : {kMac, kDek}) {
    typed.emplace_back(key);
    typed.emplace_back(32, '0');
  }
  std::vector<std::string> args = import_args("typed", {});
  args.erase(args.begin());  // the text form
  const KeysRun imported = run(args, typed);
  ASSERT_EQ(imported.status, kExitSuccess) << imported.out << imported.err;
  EXPECT_EQ(imported.prompts,
            (std::vector<std::string>{"ENC component 1 of 2: ", "ENC component 1 of 2: ", "ENC component 2 of 2: ",
                                      "MAC component 1 of 2: ", "MAC component 2 of 2: ", "DEK component 1 of 2: ",
                                      "DEK component 2 of 2: "}));
  EXPECT_NE(imported.err.find("ENC component 1 of 2 is not 32 hex digits: type it again"), std::string::npos)
      << imported.err;
  EXPECT_NE(imported.err.find("ENC component 1 of 2: KCV 504A77"), std::string::npos) << imported.err;
  EXPECT_NE(imported.out.find("KCV in token  D7D0E4"), std::string::npos) << imported.out;
  expect_no_key_in(imported.out + imported.err);
  EXPECT_TRUE(station::open_key_set({"typed", station::kA73cOefId, refs("typed")}).has_value());

  // Nobody at the keyboard: the ceremony ends, and nothing is written.
  const KeysRun abandoned = run(import_args("abandoned", {}), {std::string(kEnc)});
  EXPECT_EQ(abandoned.status, kExitFailure);
  EXPECT_EQ(lines(abandoned.out).at(0)["error"], "no key component: not run on a terminal");
  EXPECT_FALSE(station::open_key_set({"abandoned", station::kA73cOefId, refs("abandoned")}).has_value());
}

// Each refusal is a failure with its reason and writes nothing; a label taken leaves the keys
// that hold it as they were.
TEST_F(CliKeys, ACeremonyThatCannotGoThroughWritesNothing) {
  const auto good = components_file("good.txt", 0);
  ASSERT_EQ(run(import_args("held", {"--from-file", good.string()})).status, kExitSuccess);

  std::string bad_text = fmt::format("enc 1 {0}\nenc 2 {0}\nmac 1 {0}\nmac 2 {1}\ndek 1 {0}\ndek 2 {0}\n", kA,
                                     "41620724cdee8ba8b695f0d33a197c5");
  const auto bad = file("bad.txt", bad_text, std::filesystem::perms::owner_read);
  const auto shared = components_file("shared.txt", 0);
  std::filesystem::permissions(shared, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  struct Case {
    const char* name;
    std::string prefix;
    std::filesystem::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a label the token holds", "held", good, "token key held-enc exists already (no key was written)"},
      {"a bad component", "bad", bad, "--from-file " + bad.string() + ": line 4: MAC component 2 is not 32 hex digits"},
      {"a file others may read", "shared", shared,
       "--from-file " + shared.string() + " is open to others than its owner (mode 0640): chmod 600 it"},
      {"no file", "none", dir.path() / "none.txt", "--from-file " + (dir.path() / "none.txt").string() +
                                                      ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeysRun refused = run(import_args(c.prefix, {"--from-file", c.path.string()}));
    EXPECT_EQ(refused.status, kExitFailure);
    const auto records = lines(refused.out);
    ASSERT_FALSE(records.empty()) << refused.out;
    for (const auto& record : records) {
      EXPECT_EQ(record["success"], false);
      EXPECT_EQ(record["error"], c.error);
      EXPECT_TRUE(record["kcv_in_token"].is_null());
    }
    expect_no_key_in(refused.out + refused.err);
  }
  EXPECT_FALSE(station::open_key_set({"bad", station::kA73cOefId, refs("bad")}).has_value());
  auto held = station::open_key_set({"held", station::kA73cOefId, refs("held")});
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ((*held)->identity().check_values.dek, "D7D0E4");
}

// keys list names each profile's keys by where they are and their check values: computed in
// memory for hex keys, in the token for token keys (unknown for one that may only sign).
TEST_F(CliKeys, ListShowsEachProfileByItsCheckValuesAlone) {
  ASSERT_EQ(run(import_args("listed", {"--from-file", components_file("listed.txt", 0).string()})).status, kExitSuccess);
  const auto profiles = file("profiles.toml",
                             fmt::format("[[profiles]]\nlabel = \"A73C development fob\"\noef_id = \"A73C\"\n"
                                         "s_enc = \"{0}\"\ns_mac = \"{1}\"\ns_dek = \"{2}\"\n\n"
                                         "[[profiles]]\nlabel = \"B01D line keys\"\noef_id = \"b01d\"\n"
                                         "pkcs11_module = \"{3}\"\n"
                                         "s_enc = \"pkcs11:token={4};object=listed-enc\"\n"
                                         "s_mac = \"pkcs11:token={4};object=listed-mac\"\n"
                                         "s_dek = \"pkcs11:token={4};object=listed-dek\"\n",
                                         kEnc, kMac, kDek, test_token::kSoftHsmModule, kToken),
                             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const KeysRun listed = run({"--json", "keys", "list", "--profiles", profiles.string()});
  ASSERT_EQ(listed.status, kExitSuccess) << listed.out << listed.err;
  expect_no_key_in(listed.out + listed.err);
  const auto records = lines(listed.out);
  ASSERT_EQ(records.size(), 2u) << listed.out;
  EXPECT_EQ(records[0]["label"], "A73C development fob");
  EXPECT_EQ(records[0]["oef_id"], "A73C");
  EXPECT_EQ(records[0]["keys"], "hex in " + profiles.string());
  EXPECT_EQ(records[0]["kcv_enc"], "504A77");
  EXPECT_EQ(records[0]["kcv_mac"], "F2A8DF");
  EXPECT_EQ(records[0]["kcv_dek"], "D7D0E4");
  EXPECT_EQ(records[1]["label"], "B01D line keys");
  EXPECT_EQ(records[1]["oef_id"], "B01D");
  EXPECT_EQ(records[1]["keys"], "pkcs11:token=vx-ceremony");
  EXPECT_EQ(records[1]["module"], test_token::kSoftHsmModule);
  EXPECT_EQ(records[1]["objects"], nlohmann::json({"listed-enc", "listed-mac", "listed-dek"}));
  EXPECT_EQ(records[1]["kcv_enc"], "unknown");
  EXPECT_EQ(records[1]["kcv_mac"], "unknown");
  EXPECT_EQ(records[1]["kcv_dek"], "D7D0E4");

  const KeysRun text = run({"keys", "list", "--profiles", profiles.string()});
  ASSERT_EQ(text.status, kExitSuccess);
  EXPECT_NE(text.out.find("KCV ENC  504A77"), std::string::npos) << text.out;
  expect_no_key_in(text.out + text.err);

  // A profile whose keys cannot be opened is a failure on its own line; a file that cannot be
  // read, one line with its reason.
  const auto missing = file("missing.toml",
                            fmt::format("[[profiles]]\nlabel = \"gone\"\noef_id = \"A73C\"\npkcs11_module = \"{0}\"\n"
                                        "s_enc = \"pkcs11:token={1};object=gone-enc\"\n"
                                        "s_mac = \"pkcs11:token={1};object=gone-mac\"\n"
                                        "s_dek = \"pkcs11:token={1};object=gone-dek\"\n",
                                        test_token::kSoftHsmModule, kToken),
                            std::filesystem::perms::owner_read);
  const KeysRun gone = run({"--json", "keys", "list", "--profiles", missing.string()});
  EXPECT_EQ(gone.status, kExitFailure);
  EXPECT_EQ(lines(gone.out).at(0)["error"], "token key gone-enc not found");
  const KeysRun unreadable = run({"--json", "keys", "list", "--profiles", (dir.path() / "none.toml").string()});
  EXPECT_EQ(unreadable.status, kExitFailure);
  EXPECT_EQ(lines(unreadable.out).at(0)["error"],
            "no key profiles file could be read (looked for " + (dir.path() / "none.toml").string() + ")");
}

}  // namespace
}  // namespace vx::cli
