// Test helpers for the simulator's own tests: a recording fake card and a few one-line
// wrappers around the PC/SC calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx/sim/sim_pcsc.hpp"

namespace vx::sim::testing {

namespace pcsc = transport::pcsc;
using transport::PcscCard;
using transport::PcscCode;
using transport::PcscContext;
using transport::PcscReaderState;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Answers every command with `reply` and records what reaches it.
class FakeCard final : public vfob::Card {
 public:
  explicit FakeCard(Bytes reply = {0x90, 0x00}, Bytes atr = {0x3B, 0x81, 0x80, 0x01, 0x80, 0x80})
      : reply_(std::move(reply)), atr_(std::move(atr)) {}

  Bytes atr() const override { return atr_; }
  void power_on() override { ++power_ons; }
  void power_off() override { ++power_offs; }
  void reset() override { ++resets; }
  Bytes transmit(std::span<const std::uint8_t> command) override {
    received.emplace_back(command.begin(), command.end());
    return reply_;
  }

  std::vector<Bytes> received;
  int power_ons = 0;
  int power_offs = 0;
  int resets = 0;

 private:
  Bytes reply_;
  Bytes atr_;
};

inline constexpr const char* kReader = "Sim PICC Reader 0";

inline PcscContext open_context(SimPcsc& sim) {
  PcscContext context = 0;
  EXPECT_EQ(sim.establish_context(pcsc::kScopeUser, context), pcsc::kSuccess);
  return context;
}

inline PcscCode connect(SimPcsc& sim, PcscContext context, PcscCard& card, const char* reader = kReader) {
  std::uint32_t active = 0;
  return sim.connect(context, reader, pcsc::kShareShared, pcsc::kProtocolT0 | pcsc::kProtocolT1, card, active);
}

// A reader holding a FakeCard, one context and one connected handle (T1).
struct Station {
  SimPcsc sim;
  std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();
  PcscContext context = 0;
  PcscCard handle = 0;

  explicit Station(Bytes reply = {0x90, 0x00}) : card(std::make_shared<FakeCard>(std::move(reply))) {
    sim.add_reader(kReader);
    sim.insert_card(kReader, card);
    context = open_context(sim);
    EXPECT_EQ(connect(sim, context, handle), pcsc::kSuccess);
  }

  // Sends `command` with a receive buffer of `capacity` bytes. On success `response` gets
  // the bytes that came back; `last_length` always holds the length the call reported.
  PcscCode send(const Bytes& command, Bytes* response = nullptr,
                std::uint32_t capacity = pcsc::kMaxResponse) {
    Bytes buffer(capacity);
    last_length = capacity;
    const PcscCode rv = sim.transmit(handle, pcsc::kProtocolT1, command.data(),
                                     static_cast<std::uint32_t>(command.size()), buffer.data(), last_length);
    if (response != nullptr) {
      response->clear();
      if (rv == pcsc::kSuccess) response->assign(buffer.begin(), buffer.begin() + last_length);
    }
    return rv;
  }

  std::uint32_t last_length = 0;
};

}  // namespace vx::sim::testing
