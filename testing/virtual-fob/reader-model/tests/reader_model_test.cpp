// The reader model's arithmetic against times worked out by hand.
#include "vfob/reader_model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vfob {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct ExchangeCase {
  std::string name;
  ReaderModel model;
  std::size_t command_bytes;
  std::size_t response_bytes;
  microseconds expected;
};

class ExchangeTimeTest : public testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeTimeTest, MatchesTheHandComputedTime) {
  const auto& c = GetParam();
  EXPECT_EQ(exchange_time(c.model, c.command_bytes, c.response_bytes), c.expected);
}

ReaderModel fast_reader() {
  ReaderModel model;
  model.bit_rate = 212'000;
  model.exchange_overhead = microseconds{0};
  return model;
}

ReaderModel small_frames() {
  ReaderModel model;
  model.frame_size = 32;  // 29 APDU bytes per I-block
  return model;
}

// Default model: 9 bits a byte at 106 kbit/s, 3 bytes per I-block and per R(ACK), 5 ms per
// exchange. Bytes on air = command + 3, response + 3 (more blocks when chained).
INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeTimeTest,
    testing::Values(
        // UID read FF CA 00 00 00 -> 7-byte UID + 90 00: (5+3) + (9+3) = 20 bytes, 180 bits,
        // 180 / 106000 s = 1698.1 us -> 1698 + 5000
        ExchangeCase{"UidRead", {}, 5, 9, microseconds{6698}},
        // a status word alone: (4+3) + (2+3) = 12 bytes, 108 bits = 1018.9 us -> 1019 + 5000
        ExchangeCase{"StatusWordOnly", {}, 4, 2, microseconds{6019}},
        // SELECT with an 8-byte AID -> FCI of 18 + SW: (13+3) + (20+3) = 39 bytes, 351 bits
        // = 3311.3 us -> 3311 + 5000
        ExchangeCase{"Select", {}, 13, 20, microseconds{8311}},
        // GENERAL AUTHENTICATE (44 bytes) -> 7C 42 82 40 r s 90 00 (70): (44+3) + (70+3) = 120
        // bytes, 1080 bits = 10188.7 us -> 10189 + 5000
        ExchangeCase{"GeneralAuthenticate", {}, 44, 70, microseconds{15189}},
        // a 254-byte command is 2 I-blocks (253 + 1) and one R(ACK):
        // 254 + 2*3 + 3 = 263, + (2+3) = 268 bytes, 2412 bits = 22754.7 us -> 22755 + 5000
        ExchangeCase{"ChainedCommand", {}, 254, 2, microseconds{27755}},
        // a 600-byte response is 3 I-blocks (253 + 253 + 94) and two R(ACK)s:
        // (5+3) + (600 + 3*3 + 2*3 = 615) = 623 bytes, 5607 bits = 52896.2 us -> 52896 + 5000
        ExchangeCase{"ChainedResponse", {}, 5, 600, microseconds{57896}},
        // 212 kbit/s, no fixed overhead: 20 bytes, 180 bits / 212000 s = 849.1 us -> 849
        ExchangeCase{"BitRateAndOverheadFromTheModel", fast_reader(), 5, 9, microseconds{849}},
        // frame size 32: 30 command bytes are 2 I-blocks: 30 + 6 + 3 = 39, + (2+3) = 44 bytes,
        // 396 bits = 3735.8 us -> 3736 + 5000
        ExchangeCase{"FrameSizeFromTheModel", small_frames(), 30, 2, microseconds{8736}}),
    [](const testing::TestParamInfo<ExchangeCase>& row) { return row.param.name; });

struct ChainCase {
  int frame_size;
  std::size_t apdu_bytes;
  std::size_t frames;
  std::size_t on_air;  // apdu + frames * 3 + (frames - 1) * 3
};

class ChainingTest : public testing::TestWithParam<ChainCase> {};

TEST_P(ChainingTest, SplitsAtTheFrameSize) {
  const auto& c = GetParam();
  ReaderModel model;
  model.frame_size = c.frame_size;
  EXPECT_EQ(frames_for(model, c.apdu_bytes), c.frames);
  EXPECT_EQ(bytes_on_air(model, c.apdu_bytes), c.on_air);
}

// Frames of frame_size - 1, frame_size and frame_size + 1 bytes with the overhead: the last
// one is a chain of two blocks and an R(ACK).
INSTANTIATE_TEST_SUITE_P(Table, ChainingTest,
                         testing::Values(ChainCase{256, 252, 1, 255}, ChainCase{256, 253, 1, 256},
                                         ChainCase{256, 254, 2, 263}, ChainCase{256, 506, 2, 515},
                                         ChainCase{256, 507, 3, 522}, ChainCase{32, 28, 1, 31},
                                         ChainCase{32, 29, 1, 32}, ChainCase{32, 30, 2, 39},
                                         ChainCase{256, 0, 1, 3}));

TEST(ReaderModelTest, ValidModels) {
  EXPECT_TRUE(is_valid(ReaderModel{}));
  const auto with = [](auto change) {
    ReaderModel model;
    change(model);
    return is_valid(model);
  };
  EXPECT_TRUE(with([](ReaderModel& m) { m.frame_size = 4; }));  // room for one byte
  EXPECT_FALSE(with([](ReaderModel& m) { m.frame_size = 3; }));  // all overhead
  EXPECT_FALSE(with([](ReaderModel& m) { m.bit_rate = 0; }));
  EXPECT_FALSE(with([](ReaderModel& m) { m.bits_per_byte = 0; }));
  EXPECT_FALSE(with([](ReaderModel& m) { m.ack_bytes = -1; }));
  EXPECT_FALSE(with([](ReaderModel& m) { m.exchange_overhead = microseconds{-1}; }));
  EXPECT_FALSE(with([](ReaderModel& m) { m.reset_time = milliseconds{-1}; }));
}

TEST(ModelledTimeTest, AddsUpExchangesAndResets) {
  ModelledTime time;
  EXPECT_EQ(time.add_exchange(5, 9), microseconds{6698});
  EXPECT_EQ(time.add_exchange(254, 2), microseconds{27755});
  EXPECT_EQ(time.add_reset(), milliseconds{125});
  EXPECT_EQ(time.total(), microseconds{6698 + 27755 + 125000});
  EXPECT_EQ(time.exchanges(), 2u);
  EXPECT_EQ(time.resets(), 1u);
  EXPECT_EQ(time.bytes(), 5u + 9 + 254 + 2);
}

TEST(ModelledTimeTest, ClearKeepsTheModel) {
  ReaderModel model;
  model.reset_time = milliseconds{40};
  model.exchange_overhead = microseconds{1000};
  ModelledTime time(model);
  time.add_reset();
  time.add_exchange(5, 9);
  time.clear();
  EXPECT_EQ(time.total(), microseconds{0});
  EXPECT_EQ(time.exchanges(), 0u);
  EXPECT_EQ(time.resets(), 0u);
  EXPECT_EQ(time.bytes(), 0u);
  EXPECT_EQ(time.add_reset(), milliseconds{40});
  EXPECT_EQ(time.add_exchange(5, 9), microseconds{1698 + 1000});
  EXPECT_EQ(time.total(), microseconds{40000 + 2698});
}

}  // namespace
}  // namespace vfob
