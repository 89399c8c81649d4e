// A bench for the card flows: the simulated PC/SC service with a virtual fob on its reader,
// a generated test PKI and a container folder, and flow dependencies that run in virtual
// time with the development key profile.
#pragma once

#include <gtest/gtest.h>

#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/fixtures/container_fixture.hpp>
#include <vx/fixtures/naming.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/fixtures/test_pki.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "vx/base/channel.hpp"
#include "vx/station/flow_deps.hpp"
#include "vx/journal/journal.hpp"

namespace vx::station::testing {

inline constexpr const char* kReader = "Sim PICC 0";

class FlowBench : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = fixtures::make_certs_folder(dir.path() / "certs");
    ASSERT_TRUE(pki.has_value()) << pki.error();
    pki_ = std::move(*pki);
    auto container = fixtures::make_container_folder(pki_, dir.path(), fixtures::fesn_for_index(3),
                                                     fixtures::spid_for_index(3));
    ASSERT_TRUE(container.has_value()) << container.error();
    container_ = std::move(*container);
    place(vfob::FobSetup::kDefault);
  }

  // A new simulated service with a fresh fob of `setup` on its reader.
  void place(vfob::FobSetup setup, vfob::FobConfig config = {}) {
    sim = std::make_shared<sim::SimPcsc>();
    sim->add_reader(kReader);
    fob = vfob::make_fob(setup, std::move(config));
    sim->insert_card(kReader, fob);
    deps.backend = sim;
  }

  // The flows record into a journal of this bench's own (one per `name`).
  void use_journal(const std::string& name = "journal") {
    auto opened = journal::Journal::open(dir.path() / name / "journal.sqlite");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    deps.journal = std::make_shared<journal::Journal>(std::move(*opened));
  }

  // Every message a worker sent, in order.
  template <class Message>
  static std::vector<Message> drain(Receiver<Message>& receiver) {
    std::vector<Message> out;
    while (auto next = receiver.try_recv().value) out.push_back(std::move(*next));
    return out;
  }

  fixtures::TempDir dir{"vx-flow"};
  fixtures::TestPki pki_;
  fixtures::ContainerFixture container_;
  std::shared_ptr<sim::SimPcsc> sim;
  std::shared_ptr<vfob::VirtualFob> fob;
  FlowDeps deps;
};

}  // namespace vx::station::testing
