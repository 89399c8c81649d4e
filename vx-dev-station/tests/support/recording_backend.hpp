// A PC/SC backend for tests and benchmarks that forwards to another one and keeps what the
// card was sent: every command with the length of its answer, and the connects, resets (with
// where in the commands they fell) and transactions.
#pragma once

#include <memory>
#include <vector>

#include "vx/base/bytes.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::station::testing {

// Forwards to another backend and keeps every command it sends.
class RecordingBackend final : public transport::PcscApi {
 public:
  explicit RecordingBackend(std::shared_ptr<transport::PcscApi> real) : real_(std::move(real)) {}
  std::vector<Bytes> commands;
  std::vector<std::size_t> response_sizes;  // one per command, as answered
  std::size_t connects = 0;
  std::size_t resets = 0;
  std::vector<std::size_t> reset_before;  // the number of commands sent before each reset
  std::size_t transactions = 0;

  transport::PcscCode establish_context(std::uint32_t s, transport::PcscContext& c) override { return real_->establish_context(s, c); }
  transport::PcscCode release_context(transport::PcscContext c) override { return real_->release_context(c); }
  transport::PcscCode list_readers(transport::PcscContext c, char* b, std::uint32_t& l) override { return real_->list_readers(c, b, l); }
  transport::PcscCode connect(transport::PcscContext c, const char* r, std::uint32_t s, std::uint32_t p,
                              transport::PcscCard& card, std::uint32_t& a) override {
    ++connects;
    return real_->connect(c, r, s, p, card, a);
  }
  transport::PcscCode reconnect(transport::PcscCard c, std::uint32_t s, std::uint32_t p, std::uint32_t i,
                                std::uint32_t& a) override {
    ++resets;
    reset_before.push_back(commands.size());
    return real_->reconnect(c, s, p, i, a);
  }
  transport::PcscCode disconnect(transport::PcscCard c, std::uint32_t d) override { return real_->disconnect(c, d); }
  transport::PcscCode transmit(transport::PcscCard c, std::uint32_t p, const std::uint8_t* s, std::uint32_t sl,
                               std::uint8_t* r, std::uint32_t& rl) override {
    commands.emplace_back(s, s + sl);
    const transport::PcscCode rv = real_->transmit(c, p, s, sl, r, rl);
    response_sizes.push_back(rv == transport::pcsc::kSuccess ? rl : 0);
    return rv;
  }
  transport::PcscCode get_attrib(transport::PcscCard c, std::uint32_t a, std::uint8_t* b, std::uint32_t& l) override {
    return real_->get_attrib(c, a, b, l);
  }
  transport::PcscCode get_status_change(transport::PcscContext c, std::uint32_t t,
                                        std::span<transport::PcscReaderState> s) override {
    return real_->get_status_change(c, t, s);
  }
  transport::PcscCode cancel(transport::PcscContext c) override { return real_->cancel(c); }
  transport::PcscCode begin_transaction(transport::PcscCard c) override {
    ++transactions;
    return real_->begin_transaction(c);
  }
  transport::PcscCode end_transaction(transport::PcscCard c, std::uint32_t d) override {
    return real_->end_transaction(c, d);
  }
  void sleep_for(std::chrono::milliseconds d) override { real_->sleep_for(d); }

 private:
  std::shared_ptr<transport::PcscApi> real_;
};

}  // namespace vx::station::testing
