// A fob swapped for another in the middle of a worker's run: the worker stops at the first
// connection that finds the other fob, sends it nothing but the UID read, and names both
// UIDs. The same fob lifted and put back goes on as before. Identification never lands
// inside a worker's sequence.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "flow_bench.hpp"
#include "swapping_backend.hpp"
#include "vx/base/hex.hpp"
#include "vx/station/applet_reset.hpp"
#include "vx/station/fob_connection.hpp"
#include "vx/station/nfc_reader.hpp"
#include "vx/station/production.hpp"
#include "vx/station/provision_worker.hpp"
#include "vx/station/validation.hpp"

namespace vx::station {
namespace {

using namespace std::chrono_literals;
using testing::FlowBench;
using testing::kReader;
using testing::SwappingBackend;

class FobSwap : public FlowBench {
 protected:
  void SetUp() override {
    FlowBench::SetUp();
    use_swapping_backend();
  }
  void use_swapping_backend() {
    swapping = std::make_shared<SwappingBackend>(sim, kReader);
    deps.backend = swapping;
  }
  std::string first_uid() const { return hex::encode(fob->uid()); }
  std::shared_ptr<vfob::VirtualFob> second_fob() {
    vfob::FobConfig config;
    config.uid = vfob::next_uid(fob->uid());
    second = vfob::make_fob(vfob::FobSetup::kDefault, std::move(config));
    return second;
  }
  std::string second_uid() const { return hex::encode(second->uid()); }

  ProductionResult produce(int attempts) {
    auto [sender, receiver] = make_channel<ProductionMessage>();
    run_production_worker({kReader, CardUid(fob->uid()), container_.folder.string(), pki_.certs_dir.string(), attempts,
                           ChipUid(fob->uid())},
                          sender, deps);
    const auto messages = drain(receiver);
    return std::get<production_msg::Finished>(messages.back()).result;
  }

  // The second fob saw nothing but the reader's UID read: no DELETE, STORE DATA or SET CONFIG.
  void expect_second_fob_untouched() const {
    for (const auto& exchange : second->log()) {
      ASSERT_FALSE(exchange.command.empty());
      EXPECT_EQ(exchange.command[0], 0xFF) << "reached the second fob: " << hex::encode(exchange.command);
    }
  }

  std::shared_ptr<SwappingBackend> swapping;
  std::shared_ptr<vfob::VirtualFob> second;
};

TEST_F(FobSwap, ProductionStopsWhenAnotherFobTakesThePlaceBeforeTheRetry) {
  fob->on_command(vfob::fail_at_instruction(0xE2, 2, 0x6A80));  // attempt 1 fails at the first STORE DATA
  // Connections: attempt 1 (the container choice's FESN read opens it), then the re-install's.
  swapping->swap_before_connect(2, second_fob());
  const ProductionResult result = produce(3);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, different_fob_text(first_uid(), second_uid()));
  EXPECT_EQ(result.uid, first_uid());
  EXPECT_EQ(result.found_uid, second_uid());
  EXPECT_EQ(swapping->connects(), 2) << "no further attempt after the other fob was found";
  expect_second_fob_untouched();
}

TEST_F(FobSwap, ProductionDoesNotValidateAnotherFob) {
  use_journal();
  swapping->swap_before_connect(2, second_fob());  // attempt 1's validation
  const ProductionResult result = produce(3);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.found_uid, second_uid());
  EXPECT_EQ(result.error, different_fob_text(first_uid(), second_uid()));
  EXPECT_EQ(swapping->connects(), 2);
  expect_second_fob_untouched();
  // The fob's record names the other fob, as the provisioning worker's does.
  ASSERT_TRUE(result.journal_id.has_value());
  const auto row = deps.journal->get(*result.journal_id);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_NE((*row)->audit_json.find("\"found_uid\": \"" + second_uid() + "\""), std::string::npos)
      << (*row)->audit_json;
}

TEST_F(FobSwap, ProvisionWorkerDoesNotValidateAnotherFob) {
  swapping->swap_before_connect(2, second_fob());
  auto [sender, receiver] = make_channel<RunMessage>();
  run_provision_worker({container_.folder.string(), pki_.certs_dir.string(), kReader, ChipUid(fob->uid())}, sender, deps);
  const auto messages = drain(receiver);
  const auto* finished = std::get_if<run_msg::Finished>(&messages.back());
  ASSERT_NE(finished, nullptr);
  EXPECT_FALSE(finished->summary.success);
  EXPECT_EQ(finished->summary.error, different_fob_text(first_uid(), second_uid()));
  EXPECT_EQ(finished->summary.fob_uid, first_uid());
  EXPECT_NE(finished->summary.audit_json.find("\"found_uid\": \"" + second_uid() + "\""), std::string::npos)
      << finished->summary.audit_json;
  expect_second_fob_untouched();
}

TEST_F(FobSwap, ValidateAndReinstallRefuseAFobOtherThanTheIdentifiedOne) {
  second_fob();
  sim->remove_card(kReader);
  sim->insert_card(kReader, second);

  auto [validation_sender, validation_receiver] = make_channel<ValidationMessage>();
  run_validate_worker(kReader, validation_sender, deps, ChipUid(fob->uid()));
  const auto validation = drain(validation_receiver);
  const auto& result = std::get<validation_msg::Finished>(validation.back()).result;
  EXPECT_EQ(result.error, different_fob_text(first_uid(), second_uid()));

  auto [reset_sender, reset_receiver] = make_channel<RunMessage>();
  reset_applet(kReader, reset_sender, deps, ChipUid(fob->uid()));
  const auto reset = drain(reset_receiver);
  const auto* failed = std::get_if<run_msg::Failed>(&reset.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text, different_fob_text(first_uid(), second_uid()));
  expect_second_fob_untouched();
}

TEST_F(FobSwap, TheSameFobLiftedAndPutBackIsProvisionedOnTheNextAttempt) {
  // Lifted in the middle of attempt 1's STORE DATA blocks and laid down again 300 ms later.
  sim->remove_card_at_transmit(20);
  sim->schedule(sim->now() + 300ms, [this](sim::SimPcsc& s) {
    if (!s.has_card(kReader)) s.insert_card(kReader, fob);
  });
  const ProductionResult result = produce(3);
  EXPECT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.found_uid, "");
  EXPECT_GE(swapping->connects(), 3) << "attempt 1 failed, so a re-install and attempt 2 followed";
}

// Handles' commands in the order the card got them; a handle's commands must form one block.
bool interleaved(const std::vector<transport::PcscCard>& senders) {
  std::set<transport::PcscCard> finished;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    if (finished.contains(senders[i])) return true;
    if (i + 1 < senders.size() && senders[i + 1] != senders[i]) finished.insert(senders[i]);
  }
  return false;
}

TEST_F(FobSwap, IdentificationWaitsForTheWorkersSequence) {
  NfcState identified;
  std::thread identification;
  // In the middle of the first provisioning sequence an identification of the same card starts.
  swapping->before_transmit(12, [&] {
    const std::size_t connects = sim->calls(sim::SimCall::kConnect);
    identification = std::thread([&] {
      IdentifyOptions options;
      options.backend = sim;
      identified = identify_card(kReader, options);
    });
    // Let it get as far as it can before the worker goes on.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (sim->calls(sim::SimCall::kBeginTransaction) < connects + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
  });
  const ProductionResult result = produce(1);
  identification.join();
  EXPECT_TRUE(result.success) << result.error.value_or("");
  EXPECT_TRUE(std::holds_alternative<nfc::KeyFob>(identified)) << "the read waited instead of failing";
  EXPECT_FALSE(interleaved(sim->command_cards()));
}

}  // namespace
}  // namespace vx::station
