// A PC/SC service for fuzz targets whose card says whatever the input says: each transmit
// answers with the next length-prefixed slice of the input (status word included, or not),
// the ATR comes from the input too, and now and then a call fails with a PC/SC error the
// input picks. Lengths are reported honestly here; the transport's own target lies about
// them. Waits return at once.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "vx/base/bytes.hpp"
#include "vx/base/log.hpp"
#include "vx/transport/pcsc_api.hpp"

namespace vx::fuzz {

class FuzzCard final : public transport::PcscApi {
 public:
  explicit FuzzCard(FuzzedDataProvider& data) : data_(data) {}

  transport::PcscCode establish_context(std::uint32_t, transport::PcscContext& context) override {
    context = 1;
    return transport::pcsc::kSuccess;
  }
  transport::PcscCode release_context(transport::PcscContext) override { return transport::pcsc::kSuccess; }
  transport::PcscCode list_readers(transport::PcscContext, char*, std::uint32_t& length) override {
    length = 0;
    return transport::pcsc::kNoReadersAvailable;
  }
  transport::PcscCode connect(transport::PcscContext, const char*, std::uint32_t, std::uint32_t,
                              transport::PcscCard& card, std::uint32_t& active) override {
    card = 2;
    active = data_.ConsumeBool() ? transport::pcsc::kProtocolT1 : transport::pcsc::kProtocolT0;
    return code();
  }
  transport::PcscCode reconnect(transport::PcscCard, std::uint32_t, std::uint32_t, std::uint32_t,
                                std::uint32_t& active) override {
    active = transport::pcsc::kProtocolT1;
    return code();
  }
  transport::PcscCode disconnect(transport::PcscCard, std::uint32_t) override { return transport::pcsc::kSuccess; }
  transport::PcscCode transmit(transport::PcscCard, std::uint32_t, const std::uint8_t*, std::uint32_t,
                               std::uint8_t* receive, std::uint32_t& length) override {
    const transport::PcscCode result = code();
    // Up to a little over the 255 + 2 bytes of a short answer: the readers of certificates
    // put longer ones together from 61xx chains.
    const auto answer = data_.ConsumeBytes<std::uint8_t>(data_.ConsumeIntegralInRange<std::size_t>(0, 300));
    const std::size_t copied = std::min<std::size_t>(answer.size(), length);
    if (copied != 0) std::memcpy(receive, answer.data(), copied);
    length = static_cast<std::uint32_t>(copied);
    return result;
  }
  transport::PcscCode get_attrib(transport::PcscCard, std::uint32_t, std::uint8_t* buffer,
                                 std::uint32_t& length) override {
    if (atr_.empty()) atr_ = data_.ConsumeBytes<std::uint8_t>(data_.ConsumeIntegralInRange<std::size_t>(0, 40));
    if (buffer != nullptr && !atr_.empty()) std::memcpy(buffer, atr_.data(), std::min<std::size_t>(atr_.size(), length));
    length = static_cast<std::uint32_t>(atr_.size());
    return code();
  }
  transport::PcscCode get_status_change(transport::PcscContext, std::uint32_t,
                                        std::span<transport::PcscReaderState>) override {
    return transport::pcsc::kTimeout;
  }
  transport::PcscCode cancel(transport::PcscContext) override { return transport::pcsc::kSuccess; }
  transport::PcscCode begin_transaction(transport::PcscCard) override { return code(); }
  transport::PcscCode end_transaction(transport::PcscCard, std::uint32_t) override { return transport::pcsc::kSuccess; }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  // Mostly success, so that the input's bytes go to the answers.
  transport::PcscCode code() {
    constexpr transport::PcscCode kFailures[] = {transport::pcsc::kRemovedCard, transport::pcsc::kCommError,
                                                 transport::pcsc::kSharingViolation, transport::pcsc::kResetCard};
    const std::uint8_t pick = data_.ConsumeIntegral<std::uint8_t>();
    return pick < 248 ? transport::pcsc::kSuccess : kFailures[pick % std::size(kFailures)];
  }

  FuzzedDataProvider& data_;
  Bytes atr_;
};

// Every log level of every target passes, so each message is formatted with what the card
// sent, and each event is turned into its console line, but nothing is printed.
inline void format_logs_silently() {
  log::PipelineOptions options;
  options.filter = *log::Filter::parse("trace");
  options.console = nullptr;
  options.color = false;
  options.hooks.push_back([](const log::Event& event) { (void)log::format_console_line(event, false); });
  log::install(std::move(options));
}

}  // namespace vx::fuzz
