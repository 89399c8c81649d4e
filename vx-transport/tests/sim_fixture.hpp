// A simulated PC/SC service with one contactless reader, shared by the transport tests.
#pragma once

#include <memory>
#include <string>

#include <vfob/virtual_fob.hpp>
#include <vx/sim/sim_pcsc.hpp>

namespace vx::transport::testing {

inline constexpr const char* kPicc = "ACS ACR1281 1S Dual Reader PICC 0";
inline constexpr const char* kSam = "ACS ACR1281 1S Dual Reader SAM 0";

struct SimFixture {
  std::shared_ptr<sim::SimPcsc> sim = std::make_shared<sim::SimPcsc>();
  std::shared_ptr<vfob::VirtualFob> fob = std::make_shared<vfob::VirtualFob>();

  SimFixture() { sim->add_reader(kPicc); }
  // A fresh service with the one reader, for a table of cases in one test.
  void reset_sim() {
    sim = std::make_shared<sim::SimPcsc>();
    sim->add_reader(kPicc);
  }
  void place() { sim->insert_card(kPicc, fob); }
};

}  // namespace vx::transport::testing
