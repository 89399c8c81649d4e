// The bench of the server-driven flow's tests: the local key server over mutual TLS, the
// simulated PC/SC service with a virtual fob on its reader, a log capture, and the job the
// connect step arms. The station's tokens run on a clock that moves only when a test says so.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vfob/fob_setup.hpp>
#include <vfob/virtual_fob.hpp>
#include <vx/fixtures/temp_dir.hpp>
#include <vx/sim/sim_pcsc.hpp>

#include "manual_clock.hpp"
#include "support/flow_server.hpp"
#include "vx/base/log.hpp"
#include "vx/fixtures/log_capture.hpp"
#include "vx/ulvo_flow/connect_step.hpp"
#include "vx/ulvo_flow/job.hpp"
#include "vx/ulvo_flow/run_job.hpp"

namespace vx::ulvo_flow::testing {

inline constexpr const char* kReader = "Sim PICC 0";

// Every event of the process-wide log pipeline (console off) while it lives.
using fixtures::LogCapture;

// A tracker row as one line: "== name" for a header (" (done)" / " (failed)" when it has that
// status), "name: done", "name: in progress", "name: failed (detail)" for a step.
[[nodiscard]] std::vector<std::string> row_lines(const station::StepTracker& tracker);

// The rows of an attempt that succeeds.
[[nodiscard]] std::vector<std::string> successful_attempt_rows();

class UlvoFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { place(vfob::FobSetup::kDefault); }

  // A new simulated service with a fresh fob of `setup` on its reader.
  void place(vfob::FobSetup setup, vfob::FobConfig config = {});
  // The connect step on `token_clock`.
  [[nodiscard]] ConnectOutcome connect(const ConfigOptions& options = {});
  // Connects and builds the job; the test fails when it does not connect.
  void arm(const ConfigOptions& options = {});
  // The verdict's result; its kind goes to `verdict_kind`, its fob to `verdict_chip_uid`.
  [[nodiscard]] UlvoJobResult run();
  [[nodiscard]] std::vector<std::string> rows() const { return row_lines(*tracker); }
  [[nodiscard]] std::string chip_uid_hex() const;
  // Moves the station's token clock and the key server's forward together, so tokens lapse
  // on both sides without waiting.
  void advance_token_clocks(std::chrono::seconds by);

  LogCapture logs;
  fixtures::TempDir dir{"vx-ulvo-flow"};
  FlowServer keys;
  ulvo::test::ManualClock token_clock;
  std::shared_ptr<sim::SimPcsc> sim;
  std::shared_ptr<vfob::VirtualFob> fob;
  UlvoFlowDeps deps;
  std::shared_ptr<station::StepTracker> tracker = std::make_shared<station::StepTracker>();
  std::shared_ptr<ReportUsageFlag> report_usage = std::make_shared<ReportUsageFlag>(true);
  ConnectOutcome connection;
  std::optional<UlvoJob> job;
  provision::ErrorKind verdict_kind = provision::ErrorKind::None;  // of the last run
  std::string verdict_chip_uid;              // ... and the fob it names
};

// The summary of a result, or null for an error text.
[[nodiscard]] const provision::ProvisionSummary* summary_of(const UlvoJobResult& result);

}  // namespace vx::ulvo_flow::testing
