/*
 * Drives the logging path from a log call through the filter to the console stream and to a hook
 * that captures into a LogBuffer. The fixture uses a temporary file as the console, so a test
 * installs a pipeline, logs, and then reads the file or a snapshot of the buffer. The installed
 * pipeline outlives a single call and is reached by free functions, so the teardown has to replace
 * it before the file closes. Colour choice and the time text are tested without a pipeline.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "vx/base/log.hpp"
#include "vx/base/log_buffer.hpp"

namespace vx::log {
namespace {

// Flushes first and rewinds, because the writes left the position at the end of the file. The
// stream stays open; the fixture closes it.
std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char chunk[512];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, file)) out.append(chunk, n);
  return out;
}

class LogPipeline : public ::testing::Test {
 protected:
  void SetUp() override { console_ = std::tmpfile(); }
  void TearDown() override {
    // Replaces the pipeline that holds `console_` before the file is closed. In the other order, a
    // later log call could write to a closed stream.
    install(PipelineOptions{Filter::station_default(), nullptr, false, {}});
    std::fclose(console_);
  }
  void install_with(const char* filter, bool color) {
    PipelineOptions options;
    options.filter = *Filter::parse(filter);
    options.console = console_;
    options.color = color;
    options.hooks.push_back(capture_into(buffer_));
    install(std::move(options));
  }
  std::FILE* console_ = nullptr;
  std::shared_ptr<LogBuffer> buffer_ = std::make_shared<LogBuffer>();
};

TEST_F(LogPipeline, ConsoleLinesCarryLevelTargetMessageAndFields) {
  install_with("vx_dev_station=info", false);
  emit(Level::Info, "vx_dev_station::nfc_reader", "card present", {{"reader", "ACS PICC 0"}, {"uid", "04a1"}});
  debug("vx_dev_station::nfc_reader", "filtered out {}", 1);
  info("vx_transport::pcsc", "other tree");
  const std::string out = read_all(console_);
  // The match starts at the space before the level, so whatever precedes it on the line is left
  // open. The value with spaces is expected in quotes, the plain one without.
  EXPECT_NE(out.find(" INFO vx_dev_station::nfc_reader: card present reader=\"ACS PICC 0\" uid=04a1\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("filtered out"), std::string::npos);
  EXPECT_EQ(out.find("other tree"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);  // colours off
}

TEST_F(LogPipeline, ColourCodesOnlyWhenAskedFor) {
  install_with("info", true);
  info("vx_dev_station", "hello");
  EXPECT_NE(read_all(console_).find("\x1b["), std::string::npos);
}

TEST_F(LogPipeline, NoColorMustBeNonEmptyToTurnColoursOff) {
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(color_from_environment());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(color_from_environment());
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(color_from_environment());
}

// Colours go to a terminal only: a pipe (a log collector, `| tee`) or a file gets plain lines.
TEST_F(LogPipeline, ColoursOnlyOnATerminal) {
  ::unsetenv("NO_COLOR");
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::FILE* piped = ::fdopen(pipe_ends[1], "w");
  ASSERT_NE(piped, nullptr);
  EXPECT_FALSE(color_for(piped));
  // Closing the stream also closes the write end it was opened on, so only the read end is left to
  // close.
  std::fclose(piped);
  ::close(pipe_ends[0]);
  EXPECT_FALSE(color_for(nullptr));

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  // The other side can be opened by name only after grantpt and unlockpt have succeeded.
  std::FILE* tty = ::fopen(::ptsname(terminal), "w");
  ASSERT_NE(tty, nullptr);
  EXPECT_TRUE(color_for(tty));
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(color_for(tty));
  ::unsetenv("NO_COLOR");
  std::fclose(tty);
  ::close(terminal);
}

TEST_F(LogPipeline, ControlBytesAreEscapedOnTheConsole) {
  install_with("info", false);
  info("vx_dev_station", "reader {}", std::string("bad\nname\x01"));
  const std::string out = read_all(console_);
  // The newline must come out as a backslash and an n, which keeps one record on one line.
  EXPECT_NE(out.find("reader bad\\nname\\x01\n"), std::string::npos) << out;
}

TEST_F(LogPipeline, CaptureKeepsTheLast500NonEmptyMessages) {
  install_with("vx_dev_station=info", false);
  emit(Level::Info, "vx_dev_station", "");  // printed, not captured
  // One message more than the buffer holds: with 501 sent and 500 kept, "event 1" is pushed out
  // and "event 2" becomes the oldest.
  for (int i = 1; i <= 501; ++i) info("vx_dev_station::worker", "event {}", i);
  const auto entries = buffer_->snapshot();
  ASSERT_EQ(entries.size(), LogBuffer::kCapacity);
  EXPECT_EQ(entries.front().message, "event 2");
  EXPECT_EQ(entries.back().message, "event 501");
  EXPECT_EQ(level_name(entries.back().level), "INFO");
  EXPECT_EQ(entries.back().target, "vx_dev_station::worker");
  // Eight characters for the time, as in 07:05:09, plus the Z.
  ASSERT_EQ(entries.back().time.size(), 9u);
  EXPECT_EQ(entries.back().time.back(), 'Z');
}

TEST_F(LogPipeline, SpdlogRecordsAreForwardedThroughTheSameFilter) {
  // Records made with spdlog's own functions are matched under the target `spdlog`, so this filter
  // passes the warning and stops the info line.
  install_with("spdlog=warn", false);
  spdlog::warn("from a library {}", 7);
  spdlog::info("too chatty");
  const auto entries = buffer_->snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "from a library 7");
  EXPECT_EQ(level_name(entries[0].level), "WARN");
}

TEST(LogTime, TimeOfDayIsUtcAndClampsBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(time_of_day(system_clock::time_point(seconds(7 * 3600 + 5 * 60 + 9))), "07:05:09Z");
  // One day and one hour after the epoch: the whole day drops out and 01:00:00 remains.
  EXPECT_EQ(time_of_day(system_clock::time_point(seconds(86400 + 3600))), "01:00:00Z");
  // Five seconds before the epoch gives midnight, not 23:59:55.
  EXPECT_EQ(time_of_day(system_clock::time_point(seconds(-5))), "00:00:00Z");
}

}  // namespace
}  // namespace vx::log
