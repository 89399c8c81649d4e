/*
 * Puts a virtual fob on a simulated reader, arms a job against the local key server and runs it,
 * handing back results in a form the tests can compare. The order is place(), which SetUp() has
 * already called once, then arm(), then run(), which needs the job that arm() stores. The job gets
 * the fixture's tracker, and row_lines() turns that tracker's rows into text.
 */
#include "support/flow_fixture.hpp"

#include "vx/base/hex.hpp"
#include "vx/ulvo_flow/attempt.hpp"

namespace vx::ulvo_flow::testing {

std::vector<std::string> row_lines(const station::StepTracker& tracker) {
  std::vector<std::string> out;
  for (const auto& entry : tracker.snapshot()) {
    const auto* failed = std::get_if<station::tracker_status::Failed>(&entry.status);
    const bool done = std::holds_alternative<station::tracker_status::Done>(entry.status);
    // A header that is pending or in progress gets no suffix, so those two states look alike here;
    // only steps spell them out.
    if (entry.header) {
      out.push_back("== " + entry.name + (done ? " (done)" : failed != nullptr ? " (failed)" : ""));
    } else if (failed != nullptr) {
      out.push_back(entry.name + ": failed (" + failed->detail + ")");
    } else {
      out.push_back(entry.name + (done                                                               ? ": done"
                                  : std::holds_alternative<station::tracker_status::InProgress>(entry.status) ? ": in progress"
                                                                                                     : ": pending"));
    }
  }
  return out;
}

// The order counts as well as the text. The headers are expected bare, so a successful attempt
// leaves them without a done status.
std::vector<std::string> successful_attempt_rows() {
  const auto done = [](std::string_view row) { return std::string(row) + ": done"; };
  const auto header = [](std::string_view row) { return "== " + std::string(row); };
  return {done(rows::kConnect),           done(rows::kSelectIsd),
          done(rows::kSelectApplet),      header(rows::kGetUlvoData),
          done(rows::kInitializeScp03),   done(rows::kGenerate),
          done(rows::kDecrypt),           done(rows::kVerifySignature),
          done(rows::kVerifySessionKeys), done(rows::kExternalAuthenticate),
          header(rows::kProvisionData),   done(rows::kStore),
          header(rows::kDataValidation),  done(rows::kVerifyCerts)};
}

// Replaces the service along with the fob, so deps must be pointed at the new one; otherwise the
// next run would still talk to the earlier reader.
void UlvoFlowTest::place(vfob::FobSetup setup, vfob::FobConfig config) {
  sim = std::make_shared<sim::SimPcsc>();
  sim->add_reader(kReader);
  fob = vfob::make_fob(setup, std::move(config));
  sim->insert_card(kReader, fob);
  deps.card.backend = sim;
}

ConnectOutcome UlvoFlowTest::connect(const ConfigOptions& options) {
  const auto config = keys.write_config(dir.path(), options);
  ulvo::ConnectOptions connect_options;
  connect_options.clock = token_clock.source();
  return connect_step(
      config.string(),
      SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(kPkiPassphrase.data()), kPkiPassphrase.size())),
      connect_options);
}

// A failed ASSERT_TRUE returns from this method only; the calling test carries on without a new
// job.
void UlvoFlowTest::arm(const ConfigOptions& options) {
  connection = connect(options);
  ASSERT_TRUE(connection.connected) << connection.error.value_or("");
  job = make_ulvo_job(connection, tracker, report_usage);
  ASSERT_TRUE(job.has_value());
}

UlvoJobResult UlvoFlowTest::run() {
  station::nfc_msg::UlvoFinished verdict = run_ulvo_job(kReader, *job, deps);
  // Checked after each run whatever the verdict, so a handle leaked on a failure path is caught
  // too.
  EXPECT_EQ(sim->unreleased_contexts(), 0u) << "every PC/SC context is released";
  EXPECT_EQ(sim->undisconnected_cards(), 0u) << "every card handle is disconnected";
  verdict_kind = verdict.error_kind;
  verdict_chip_uid = verdict.chip_uid.hex();
  return std::move(verdict.result);
}

std::string UlvoFlowTest::chip_uid_hex() const { return hex::encode(fob->uid()); }

// Moving only one clock would leave the two sides disagreeing on whether a token has lapsed.
void UlvoFlowTest::advance_token_clocks(std::chrono::seconds by) {
  token_clock.advance(by);
  keys.server().advance_clock(by);
}

// The pointer leads into `result`, so the result must outlive it.
const provision::ProvisionSummary* summary_of(const UlvoJobResult& result) {
  return std::get_if<provision::ProvisionSummary>(&result);
}

}  // namespace vx::ulvo_flow::testing
