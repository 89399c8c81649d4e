#include "support/flow_fixture.hpp"

#include "vx/base/hex.hpp"
#include "vx/station/ulvo_flow/attempt.hpp"

namespace vx::station::testing {

LogCapture::LogCapture(std::string_view filter) {
  log::PipelineOptions options;
  options.filter = log::Filter::parse(filter).value_or(log::Filter::station_default());
  options.console = nullptr;
  options.hooks.push_back([state = state_](const log::Event& event) {
    Line line{event.level, std::string(event.target), std::string(event.message)};
    for (const auto& field : event.fields) line.message += " " + field.name + "=" + field.value;
    std::lock_guard lock(state->mutex);
    state->lines.push_back(std::move(line));
  });
  log::install(std::move(options));
}

LogCapture::~LogCapture() {
  log::PipelineOptions quiet;
  quiet.console = nullptr;
  log::install(std::move(quiet));
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> LogCapture::messages(log::Level level) const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    if (line.level == level) out.push_back(line.message);
  }
  return out;
}

bool LogCapture::has(log::Level level, std::string_view message) const {
  for (const auto& line : lines()) {
    if (line.level == level && line.message == message) return true;
  }
  return false;
}

bool LogCapture::mentions(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

std::vector<std::string> row_lines(const StepTracker& tracker) {
  std::vector<std::string> out;
  for (const auto& entry : tracker.snapshot()) {
    const auto* failed = std::get_if<tracker_status::Failed>(&entry.status);
    const bool done = std::holds_alternative<tracker_status::Done>(entry.status);
    if (entry.header) {
      out.push_back("== " + entry.name + (done ? " (done)" : failed != nullptr ? " (failed)" : ""));
    } else if (failed != nullptr) {
      out.push_back(entry.name + ": failed (" + failed->detail + ")");
    } else {
      out.push_back(entry.name + (done                                                               ? ": done"
                                  : std::holds_alternative<tracker_status::InProgress>(entry.status) ? ": in progress"
                                                                                                     : ": pending"));
    }
  }
  return out;
}

std::vector<std::string> successful_attempt_rows() {
  namespace rows = ulvo_rows;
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

void UlvoFlowTest::place(vfob::FobSetup setup, vfob::FobConfig config) {
  sim = std::make_shared<sim::SimPcsc>();
  sim->add_reader(kReader);
  fob = vfob::make_fob(setup, std::move(config));
  sim->insert_card(kReader, fob);
  deps.card.backend = sim;
}

ConnectOutcome UlvoFlowTest::connect(const ConfigOptions& options) {
  const auto config = keys.write_config(dir.path(), options);
  return connect_step(
      config.string(),
      SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(kPkiPassphrase.data()), kPkiPassphrase.size())));
}

void UlvoFlowTest::arm(const ConfigOptions& options) {
  connection = connect(options);
  ASSERT_TRUE(connection.connected) << connection.error.value_or("");
  job = make_ulvo_job(connection, tracker, report_usage);
  ASSERT_TRUE(job.has_value());
}

UlvoJobResult UlvoFlowTest::run() {
  UlvoJobResult result = run_ulvo_job(kReader, *job, deps);
  EXPECT_EQ(sim->unreleased_contexts(), 0u) << "every PC/SC context is released";
  EXPECT_EQ(sim->undisconnected_cards(), 0u) << "every card handle is disconnected";
  return result;
}

std::string UlvoFlowTest::chip_uid_hex() const { return hex::encode(fob->uid()); }

const provision::ProvisionSummary* summary_of(const UlvoJobResult& result) {
  return std::get_if<provision::ProvisionSummary>(&result);
}

}  // namespace vx::station::testing
