// The card manager's keys only in a SoftHSM2 token, end to end: the real pcscd with vpcd and
// the virtual fob bridge (scripts/test.sh starts them; VX_E2E_CONTROL names the bridge's
// control socket). Production, validation, re-install and provisioning with the token's keys
// write the fob's data byte for byte as they do with the same keys as hex.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include <vx/fixtures/container_fixture.hpp>
#include <vx/fixtures/naming.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/fixtures/test_pki.hpp>

#include "recording_backend.hpp"
#include "send_control.hpp"
#include "vx/base/hex.hpp"
#include "vx/scp03/token_keys.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/dev_profiles.hpp"
#include "vx/station/production.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/validation.hpp"
#include "vx/test_token/softhsm.hpp"
#include "vx/transport/card_session.hpp"
#include "vx/transport/readers.hpp"

namespace vx::station {
namespace {

using namespace std::chrono_literals;
using testing::RecordingBackend;
using vxbridge::e2e_control;

constexpr const char* kToken = "vx-e2e-line";
const Bytes kEnc = *hex::decode("404142434445464748494a4b4c4d4e4f");
const Bytes kMac = *hex::decode("505152535455565758595a5b5c5d5e5f");
const Bytes kDek = *hex::decode("606162636465666768696a6b6c6d6e6f");

KeyProfile token_profile() {
  auto set = parse_profiles(fmt::format(
      "[[profiles]]\nlabel = \"A73C line keys\"\noef_id = \"A73C\"\npkcs11_module = \"{1}\"\n"
      "s_enc = \"pkcs11:token={0};object=a73c-enc\"\ns_mac = \"pkcs11:token={0};object=a73c-mac\"\n"
      "s_dek = \"pkcs11:token={0};object=a73c-dek\"\n",
      kToken, test_token::kSoftHsmModule));
  EXPECT_TRUE(set.has_value()) << set.error();
  return set ? std::move(set->front()) : KeyProfile{};
}

// The DGI bytes of every personalization block sent (STORE DATA, not the sleep-mode item),
// without the C-MAC that ends each: what the fob stores, whatever the session keys were.
std::vector<Bytes> personalization(const RecordingBackend& recorded) {
  std::vector<Bytes> blocks;
  for (const Bytes& command : recorded.commands) {
    if (command.size() < 5 + 8 || command[1] != 0xE2 || command[2] == 0x88) continue;
    const std::size_t length = command[4];
    if (command.size() < 5 + length || length < 8) continue;
    blocks.emplace_back(command.begin() + 5, command.begin() + 5 + static_cast<std::ptrdiff_t>(length - 8));
  }
  return blocks;
}

std::string placed_reader() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto reader = transport::choose_reader()) {
      if (transport::CardSession::connect(*reader)) return *reader;
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

template <class Message>
std::vector<Message> drain(Receiver<Message>& receiver) {
  std::vector<Message> out;
  while (auto next = receiver.try_recv().value) out.push_back(std::move(*next));
  return out;
}

struct Written {
  std::vector<Bytes> production;
  std::vector<Bytes> provision;  // after the re-install
  std::string production_audit;
};

class TokenEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_token::softhsm_installed()) GTEST_SKIP() << test_token::kNotInstalled;
    auto& store = test_token::SoftHsm::process();
    const std::vector<test_token::TestKey> keys = {{"a73c-enc", kEnc}, {"a73c-mac", kMac}, {"a73c-dek", kDek}};
    ASSERT_TRUE(store.add_token(kToken, keys).has_value());
    scp03::TokenAccess::process().set_pin_source(
        [](std::string_view token) { return test_token::SoftHsm::process().pin(token); });
    auto pki = fixtures::make_certs_folder(dir.path() / "certs");
    ASSERT_TRUE(pki.has_value()) << pki.error();
    pki_ = std::move(*pki);
    // Two containers, copied afresh for each run: both runs write the same keys and data.
    for (const std::size_t index : {1, 2}) {
      const auto parent = dir.path() / fmt::format("made-{}", index);
      std::filesystem::create_directories(parent);
      auto made = fixtures::make_container_folder(pki_, parent, fixtures::fesn_for_index(index),
                                                  fixtures::spid_for_index(index));
      ASSERT_TRUE(made.has_value()) << made.error();
      containers_.push_back(made->folder);
    }
  }

  // A copy of container `index` (0 or 1) for the run `name`.
  std::filesystem::path container_copy(std::size_t index, const std::string& name) {
    const auto target = dir.path() / name / std::to_string(index) / containers_[index].filename();
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy(containers_[index], target, std::filesystem::copy_options::recursive);
    return target;
  }

  // A fresh fob worked with `profile`: production (one attempt), the Validate tab's check,
  // a re-install and a provisioning from a second container.
  Written work_a_fob(const KeyProfile& profile, const std::string& uid, const std::string& name) {
    Written written;
    const auto first = container_copy(0, name);
    const auto second = container_copy(1, name);
    e2e_control("lift");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(e2e_control(("place " + uid + " default").c_str()), "ok");
    const std::string reader = placed_reader();
    EXPECT_FALSE(reader.empty());

    auto recording = std::make_shared<RecordingBackend>(transport::make_pcsclite_backend());
    FlowDeps deps;
    deps.backend = recording;
    deps.a73c_profile = [shared = std::make_shared<KeyProfile>(profile.clone())]()
        -> std::expected<KeyProfile, std::string> { return shared->clone(); };
    const ChipUid chip = *ChipUid::parse(uid);
    {
      auto [sender, receiver] = make_channel<ProductionMessage>();
      run_production_worker({reader, CardUid(), first.string(), pki_.certs_dir.string(), 1, chip}, sender, deps);
      const auto messages = drain(receiver);
      const auto& result = std::get<production_msg::Finished>(messages.back()).result;
      EXPECT_TRUE(result.success) << result.error.value_or("");
      written.production = personalization(*recording);
      written.production_audit = result.audit_json;
    }
    {
      auto [sender, receiver] = make_channel<ValidationMessage>();
      run_validate_worker(reader, sender, deps, chip);
      const auto messages = drain(receiver);
      const auto& result = std::get<validation_msg::Finished>(messages.back()).result;
      EXPECT_TRUE(result.passed) << result.error.value_or("");
    }
    {
      auto [sender, receiver] = make_channel<RunMessage>();
      reset_applet(reader, sender, deps, chip);
      const auto messages = drain(receiver);
      const auto* finished = std::get_if<run_msg::Finished>(&messages.back());
      EXPECT_TRUE(finished != nullptr && finished->summary.success) << "re-install";
    }
    recording->commands.clear();
    {
      auto [sender, receiver] = make_channel<RunMessage>();
      run_provision_worker({second.string(), pki_.certs_dir.string(), reader, chip}, sender, deps);
      const auto messages = drain(receiver);
      const auto* finished = std::get_if<run_msg::Finished>(&messages.back());
      EXPECT_TRUE(finished != nullptr && finished->summary.success)
          << (finished != nullptr ? finished->summary.error.value_or("") : std::string("no summary"));
      written.provision = personalization(*recording);
    }
    e2e_control("lift");
    return written;
  }

  fixtures::TempDir dir{"vx-e2e-token"};
  fixtures::TestPki pki_;
  std::vector<std::filesystem::path> containers_;
};

TEST_F(TokenEndToEnd, EveryFlowWritesWhatTheSameKeysAsHexWrite) {
  const Written hex = work_a_fob(KeyProfile::in_memory(kA73cOefId, SecretBytes(kEnc), SecretBytes(kMac),
                                                       SecretBytes(kDek)),
                                 "04e2e7000000a1", "hex");
  const Written token = work_a_fob(token_profile(), "04e2e7000000a1", "token");
  ASSERT_FALSE(hex.production.empty());
  EXPECT_EQ(token.production, hex.production);
  ASSERT_FALSE(hex.provision.empty());
  EXPECT_EQ(token.provision, hex.provision);
  // The record names the token's keys by their profile and check values, never a key.
  EXPECT_NE(token.production_audit.find("\"label\": \"A73C line keys\""), std::string::npos) << token.production_audit;
  for (const Bytes& key : {kEnc, kMac, kDek}) {
    EXPECT_EQ(token.production_audit.find(hex::encode(key)), std::string::npos);
  }
}

}  // namespace
}  // namespace vx::station
