// The card-free pieces of a station of several readers: which readers it works on, the
// shared count of fobs, and the status board a terminal shows.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "vx/cli/fob_tally.hpp"
#include "vx/cli/outcome.hpp"
#include "vx/cli/station_readers.hpp"
#include "vx/cli/status_board.hpp"

namespace vx::cli {
namespace {

TEST(StationReaders, NamedOnesInTheirOrderOrEveryPiccReader) {
  CliOptions named;
  named.station_readers = {"R PICC 1", "R PICC 0", "Gone PICC"};
  CliOptions picc;
  picc.every_picc_reader = true;
  struct Case {
    const CliOptions* options;
    std::vector<std::string> attached;
    std::vector<std::string> readers;
  };
  const Case cases[] = {
      {&named, {"R PICC 0", "R SAM 0", "R PICC 1"}, {"R PICC 1", "R PICC 0"}},
      {&named, {"R SAM 0"}, {}},
      {&picc, {"R PICC 0", "R SAM 0", "Other picc"}, {"R PICC 0", "Other picc"}},
      {&picc, {"R SAM 0", "Plain Reader"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(station_readers_attached(*c.options, c.attached), c.readers);
}

// Readers taking fobs at once never take more than --count between them.
TEST(FobTally, NeverMoreThanTheLimitOverAllReaders) {
  FobTally unlimited(std::nullopt);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unlimited.take());
  EXPECT_FALSE(unlimited.exhausted());

  FobTally tally(25);
  std::atomic<int> taken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) taken += tally.take() ? 1 : 0;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(taken.load(), 25);
  EXPECT_TRUE(tally.exhausted());
}

Outcome outcome(bool success, nlohmann::ordered_json fields) {
  Outcome made = std::move(OutcomeBuilder("production", success)).build();
  for (auto& [key, value] : fields.items()) made.record[key] = value;
  return made;
}

TEST(StatusBoard, VerdictAndLineTexts) {
  EXPECT_EQ(verdict_text(outcome(true, {{"chip_uid", "04a1b2"}, {"error_kind", nullptr}})), "PASS 04a1b2");
  EXPECT_EQ(verdict_text(outcome(false, {{"chip_uid", "04a1b2"}, {"error_kind", "keys_differ"}})), "FAIL 04a1b2 keys_differ");
  EXPECT_EQ(verdict_text(outcome(false, {{"chip_uid", nullptr}, {"error_kind", "fob_lifted"}})), "FAIL fob_lifted");

  struct Case {
    ReaderStatus status;
    std::size_t columns;
    std::string line;
  };
  const Case cases[] = {
      {{"R PICC 0", "", "waiting for a fob on the reader", ""}, 80,
       "R PICC 0  fob -  waiting for a fob on the reader  last: -"},
      {{"R PICC 1", "04a1b2", "Provisioning: started", "PASS 04c3"}, 80,
       "R PICC 1  fob 04a1b2  Provisioning: started  last: PASS 04c3"},
      // Cut short of the last column, so the terminal never wraps the line.
      {{"R PICC 1", "04a1b2", "Provisioning: started", "PASS 04c3"}, 21, "R PICC 1  fob 04a1b2"},
      // Never in the middle of a character, and never over two lines.
      {{"Lecteur \xc3\xa9t\xc3\xa9", "", "a\nb", ""}, 11, "Lecteur \xc3\xa9"},
      {{"R", "", "a\nb\r", ""}, 80, "R  fob -  a b   last: -"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(c.status, c.columns), c.line);
}

// The board is drawn below what was printed and drawn again after every change: the lines
// above it stay, the board's own lines are replaced in place.
TEST(StatusBoard, RedrawsInPlaceBelowTheLinesThatStay) {
  std::ostringstream err;
  StatusBoard board(err, 80);
  const auto first = board.line_for("R PICC 0");
  const auto second = board.line_for("R PICC 1");
  EXPECT_EQ(board.line_for("R PICC 0"), first) << "a reader keeps its line";
  BoardProgress progress(board, second);
  err.str("");
  progress.fob("04a1b2");
  EXPECT_EQ(err.str(), "\x1b[2F\x1b[J"
                       "R PICC 0  fob -    last: -\n"
                       "R PICC 1  fob 04a1b2    last: -\n");
  err.str("");
  progress.message("vx-station-cli: reader \"R PICC 1\" is gone");
  EXPECT_EQ(err.str(), "\x1b[2F\x1b[J"
                       "vx-station-cli: reader \"R PICC 1\" is gone\n"
                       "R PICC 0  fob -    last: -\n"
                       "R PICC 1  fob 04a1b2    last: -\n");
  err.str("");
  progress.step("production", "Provisioning", "started", "(attempt 1/3)");
  progress.verdict(outcome(true, {{"chip_uid", "04a1b2"}}));
  EXPECT_NE(err.str().find("R PICC 1  fob 04a1b2  Provisioning: started  last: PASS 04a1b2\n"), std::string::npos)
      << err.str();
}

}  // namespace
}  // namespace vx::cli
