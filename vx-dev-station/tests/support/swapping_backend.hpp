// A PC/SC backend for the flow tests that forwards to the simulated service and can swap
// the fob on the reader for another just before a chosen connect, or run a test's action
// before a chosen transmit: the line's quick swaps, at exact points of a flow.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <vfob/virtual_fob.hpp>
#include <vx/sim/sim_pcsc.hpp>

namespace vx::station::testing {

class SwappingBackend final : public transport::PcscApi {
 public:
  SwappingBackend(std::shared_ptr<sim::SimPcsc> sim, std::string reader) : sim_(std::move(sim)), reader_(std::move(reader)) {}

  // Before connect number `n` (1 = the next one), `replacement` takes the reader's fob's place.
  void swap_before_connect(int n, std::shared_ptr<vfob::Card> replacement) {
    swap_at_ = connects_ + n;
    replacement_ = std::move(replacement);
  }
  // `action` runs before transmit number `n` (1 = the next one) goes to the service.
  void before_transmit(int n, std::function<void()> action) {
    action_at_ = transmits_ + n;
    action_ = std::move(action);
  }
  // `action` runs before the `nth` command with instruction byte `ins` (1 = the next one)
  // goes to the service, wrapped in a secure channel or not.
  void before_instruction(std::uint8_t ins, int nth, std::function<void()> action) {
    instruction_ = ins;
    instruction_left_ = nth;
    instruction_action_ = std::move(action);
  }
  // `action` runs once the `nth` command with instruction byte `ins` (1 = the next one) got
  // its answer: between that command and the next call.
  void after_instruction(std::uint8_t ins, int nth, std::function<void()> action) {
    after_instruction_ = ins;
    after_left_ = nth;
    after_action_ = std::move(action);
  }
  [[nodiscard]] int connects() const { return connects_; }

  using PcscCode = transport::PcscCode;
  using PcscContext = transport::PcscContext;
  using PcscCard = transport::PcscCard;

  PcscCode establish_context(std::uint32_t s, PcscContext& c) override { return sim_->establish_context(s, c); }
  PcscCode release_context(PcscContext c) override { return sim_->release_context(c); }
  PcscCode list_readers(PcscContext c, char* b, std::uint32_t& l) override { return sim_->list_readers(c, b, l); }
  PcscCode connect(PcscContext c, const char* r, std::uint32_t s, std::uint32_t p, PcscCard& card,
                   std::uint32_t& a) override {
    if (++connects_ == swap_at_ && replacement_) {
      sim_->remove_card(reader_);
      sim_->insert_card(reader_, std::move(replacement_));
    }
    return sim_->connect(c, r, s, p, card, a);
  }
  PcscCode reconnect(PcscCard c, std::uint32_t s, std::uint32_t p, std::uint32_t i, std::uint32_t& a) override {
    return sim_->reconnect(c, s, p, i, a);
  }
  PcscCode disconnect(PcscCard c, std::uint32_t d) override { return sim_->disconnect(c, d); }
  PcscCode transmit(PcscCard c, std::uint32_t p, const std::uint8_t* s, std::uint32_t sl, std::uint8_t* r,
                    std::uint32_t& rl) override {
    if (++transmits_ == action_at_ && action_) std::exchange(action_, {})();
    if (instruction_action_ && sl >= 2 && s[1] == instruction_ && --instruction_left_ == 0) {
      std::exchange(instruction_action_, {})();
    }
    const PcscCode rv = sim_->transmit(c, p, s, sl, r, rl);
    if (after_action_ && sl >= 2 && s[1] == after_instruction_ && --after_left_ == 0) std::exchange(after_action_, {})();
    return rv;
  }
  PcscCode get_attrib(PcscCard c, std::uint32_t a, std::uint8_t* b, std::uint32_t& l) override {
    return sim_->get_attrib(c, a, b, l);
  }
  PcscCode get_status_change(PcscContext c, std::uint32_t t, std::span<transport::PcscReaderState> s) override {
    return sim_->get_status_change(c, t, s);
  }
  PcscCode cancel(PcscContext c) override { return sim_->cancel(c); }
  PcscCode begin_transaction(PcscCard c) override { return sim_->begin_transaction(c); }
  PcscCode end_transaction(PcscCard c, std::uint32_t d) override { return sim_->end_transaction(c, d); }
  void sleep_for(std::chrono::milliseconds d) override { sim_->sleep_for(d); }

 private:
  std::shared_ptr<sim::SimPcsc> sim_;
  std::string reader_;
  std::atomic<int> connects_{0};
  std::atomic<int> transmits_{0};
  int swap_at_ = 0;
  int action_at_ = 0;
  std::shared_ptr<vfob::Card> replacement_;
  std::function<void()> action_;
  std::uint8_t instruction_ = 0;
  int instruction_left_ = 0;
  std::function<void()> instruction_action_;
  std::uint8_t after_instruction_ = 0;
  int after_left_ = 0;
  std::function<void()> after_action_;
};

}  // namespace vx::station::testing
