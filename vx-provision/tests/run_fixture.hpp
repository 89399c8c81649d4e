// A provisioning bench in one object: a simulated reader with a virtual fob, a generated
// test PKI and container folder for that fob, and the development keys.
#pragma once

#include <gtest/gtest.h>

#include <vfob/fob_applet.hpp>
#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/fixtures/container_fixture.hpp>
#include <vx/fixtures/naming.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/fixtures/test_pki.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "vx/base/hex.hpp"
#include "vx/provision/run.hpp"
#include "vx/source/container_folder.hpp"
#include "vx/source/container_source.hpp"

namespace vx::provision::testing {

inline constexpr const char* kReader = "Sim PICC 0";
inline const Bytes kEnc = *hex::decode("404142434445464748494a4b4c4d4e4f");
inline const Bytes kMac = *hex::decode("505152535455565758595a5b5c5d5e5f");
inline const Bytes kDek = *hex::decode("606162636465666768696a6b6c6d6e6f");

// A constant host challenge, together with the constant card challenge in fresh_card(), keeps the
// channel opening the same from run to run.
inline scp03::ChallengeSource fixed_challenge() {
  return []() -> std::expected<scp03::Challenge, scp03::ScpError> {
    return scp03::Challenge{1, 2, 3, 4, 5, 6, 7, 8};
  };
}

// SetUp() builds the PKI first because the container folder is made from it, then places a card
// and fills deps. A test may then change deps, sim or fob before it calls run(), which reads all
// three at that moment.
class RunBench : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = fixtures::make_certs_folder(dir.path() / "certs");
    ASSERT_TRUE(pki.has_value()) << pki.error();
    pki_ = std::move(*pki);
    auto container = fixtures::make_container_folder(pki_, dir.path(), fixtures::fesn_for_index(1),
                                                     fixtures::spid_for_index(1));
    ASSERT_TRUE(container.has_value()) << container.error();
    container_ = std::move(*container);
    fresh_card();
    deps.challenge = fixed_challenge();
    // This is 2026-03-01T08:05:09Z, the timestamp the report and audit tests expect.
    deps.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772352309)); };
  }

  // A new simulated service with a new development fob on its reader.
  void fresh_card() {
    // Replacing the service also restarts its transmit count and drops any planned card removal. A
    // session connected earlier does not see the new card, so connect again after this call.
    sim = std::make_shared<sim::SimPcsc>();
    sim->add_reader(kReader);
    vfob::FobConfig config;
    config.card_manager.emplace();
    config.card_manager->card_challenge = std::array<std::uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1};
    fob = vfob::make_fob(vfob::FobSetup::kDefault, std::move(config));
    sim->insert_card(kReader, fob);
  }

  // The uid is the one the container is checked against; a value other than the fob's makes the
  // fetch fail. The certificates are loaded on each call because the source takes them over by
  // move.
  source::ContainerSource source_for(Bytes uid) {
    auto certs = source::load_factory_certs(pki_.certs_dir.string());
    EXPECT_TRUE(certs.has_value());
    return source::ContainerSource(container_.folder, std::move(*certs), std::move(uid),
                                   source::ChannelKeys{SecretBytes(kEnc), SecretBytes(kMac), SecretBytes(kDek)},
                                   SecretBytes(kDek));
  }

  // Each call connects a new session and lets the run open its own channel from the static keys.
  // Without a uid the source gets that of the current fob.
  RunResult run(RunOptions options = {}, std::optional<Bytes> uid = std::nullopt) {
    auto card = transport::CardSession::connect(sim, kReader);
    EXPECT_TRUE(card.has_value());
    auto source = source_for(uid.value_or(fob->uid()));
    return run_with_channel(StaticKeysSession{SecretBytes(kEnc), SecretBytes(kMac)}, source, *card, options, deps);
  }

  fixtures::TempDir dir{"vx-run"};
  std::shared_ptr<sim::SimPcsc> sim = std::make_shared<sim::SimPcsc>();
  std::shared_ptr<vfob::VirtualFob> fob;
  // Passed to each run as it stands, so a change such as payload_keys lasts until the test undoes
  // it.
  RunDeps deps;
  fixtures::TestPki pki_;
  fixtures::ContainerFixture container_;
};

}  // namespace vx::provision::testing
