#include <gtest/gtest.h>

#include "core/log_view.hpp"
#include "core/frame_stats.hpp"
#include "core/nfc_info_tab.hpp"

namespace vx::app {
namespace {

TEST(NfcInfoModel, KeyFobGridFormsItsValues) {
  station::KeyFobInfo info;
  info.reader = "PICC 0";
  info.chip_uid = "045a3c129e6180";
  info.atr = "3b8f8001";
  info.key_version = 0x30;
  info.scp_id = 3;
  info.i_parameter = 0x70;
  info.scp03_status = "Authenticated (local keys)";
  const auto rows = key_fob_rows(info);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[5], (GridRow{"Key Version:", "0x30", {}}));
  EXPECT_EQ(rows[6].value, "3 (SCP03)");
  EXPECT_EQ(rows[7].value, "0x70");
  EXPECT_EQ(rows[1].value_style.face, Face::Mono);
  EXPECT_EQ(rows[3].value_style, mono(11));
  EXPECT_EQ(rows[9].value_style.colour, colour::kFobFound);

  EXPECT_EQ(scp_id_text(2), "2 (Unknown)");
  EXPECT_EQ(hex_byte_text(0x0A), "0x0A");
  EXPECT_EQ(scp03_status_colour("Card cryptogram mismatch - keys may be wrong"), colour::kCaution);
}

TEST(LogView, LinesColoursAndCopyText) {
  const std::vector<log::LogEntry> entries = {
      {"07:05:09Z", "WARN", "vx_dev_station::nfc", "slow"},
      {"07:05:10Z", "ERROR", "vx_provision", "failed"},
      {"07:05:11Z", "DEBUG", "vx_provision", "detail"},
  };
  EXPECT_EQ(log_line(entries[0]), "[07:05:09Z] WARN slow") << "the target is not shown";
  EXPECT_EQ(log_level_colour("WARN"), (Rgb{255, 180, 80}));
  EXPECT_EQ(log_level_colour("ERROR"), (Rgb{255, 100, 100}));
  EXPECT_EQ(log_level_colour("INFO"), (Rgb{180, 180, 180}));
  EXPECT_EQ(log_level_colour("DEBUG"), (Rgb{140, 140, 140}));
  EXPECT_EQ(log_copy_text(entries), "[07:05:09Z] WARN slow\n[07:05:10Z] ERROR failed\n[07:05:11Z] DEBUG detail\n");
  EXPECT_EQ(log_copy_text({}), "");
}

}  // namespace
}  // namespace vx::app

namespace vx::app {
namespace {

TEST(FrameStats, SummarisesEachPeriodOnceAndStartsAfresh) {
  using namespace std::chrono_literals;
  FrameStats stats(10s);
  const auto t0 = FrameStats::Clock::time_point{} + 1h;
  EXPECT_EQ(stats.add(t0, 2ms), std::nullopt);
  EXPECT_EQ(stats.add(t0 + 100ms, 4ms), std::nullopt);
  const auto line = stats.add(t0 + 10s, 6ms);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "frames: 3 in 10.0 s (0.3/s), frame work mean 4.00 ms, max 6.00 ms");
  EXPECT_EQ(stats.add(t0 + 10s + 100ms, 1ms), std::nullopt) << "a new period began";
}

}  // namespace
}  // namespace vx::app
