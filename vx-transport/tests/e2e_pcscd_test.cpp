// End to end through the real pcscd, the vpcd reader driver and the virtual fob bridge.
// scripts/test.sh starts those services and sets:
//   VX_E2E_CONTROL        the bridge's control socket (place, lift, status)
//   VX_E2E_RESTART_PCSCD  a command that restarts pcscd
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "send_control.hpp"
#include "vx/base/hex.hpp"
#include "vx/transport/card_session.hpp"
#include "vx/transport/monitor.hpp"
#include "vx/transport/readers.hpp"

namespace vx::transport {
namespace {

using namespace std::chrono_literals;

// An unset variable and an empty one both come back as an empty string, which the tests treat as
// not configured.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

using vxbridge::e2e_control;

// Forwards to pcsc-lite and counts connect calls.
class CountingBackend final : public PcscApi {
 public:
  std::shared_ptr<PcscApi> real = make_pcsclite_backend();
  std::atomic<int> connects{0};

  PcscCode establish_context(std::uint32_t s, PcscContext& c) override { return real->establish_context(s, c); }
  PcscCode release_context(PcscContext c) override { return real->release_context(c); }
  PcscCode list_readers(PcscContext c, char* b, std::uint32_t& l) override { return real->list_readers(c, b, l); }
  PcscCode connect(PcscContext c, const char* r, std::uint32_t s, std::uint32_t p, PcscCard& card,
                   std::uint32_t& a) override {
    // Counted before forwarding, so refused attempts are included.
    ++connects;
    return real->connect(c, r, s, p, card, a);
  }
  PcscCode reconnect(PcscCard c, std::uint32_t s, std::uint32_t p, std::uint32_t i, std::uint32_t& a) override {
    return real->reconnect(c, s, p, i, a);
  }
  PcscCode disconnect(PcscCard c, std::uint32_t d) override { return real->disconnect(c, d); }
  PcscCode transmit(PcscCard c, std::uint32_t p, const std::uint8_t* s, std::uint32_t sl, std::uint8_t* r,
                    std::uint32_t& rl) override {
    return real->transmit(c, p, s, sl, r, rl);
  }
  PcscCode get_attrib(PcscCard c, std::uint32_t a, std::uint8_t* b, std::uint32_t& l) override {
    return real->get_attrib(c, a, b, l);
  }
  PcscCode get_status_change(PcscContext c, std::uint32_t t, std::span<PcscReaderState> s) override {
    return real->get_status_change(c, t, s);
  }
  PcscCode cancel(PcscContext c) override { return real->cancel(c); }
  PcscCode begin_transaction(PcscCard c) override { return real->begin_transaction(c); }
  PcscCode end_transaction(PcscCard c, std::uint32_t d) override { return real->end_transaction(c, d); }
};

// The monitor on its own thread, with a way to wait for the next event of a kind.
class RunningMonitor {
 public:
  // The receiver is stored before the thread starts. The sender moves into the thread's function,
  // which has to be mutable to pass it on to run_monitor, and the thread keeps using stop_ through
  // this object.
  RunningMonitor() {
    auto [sender, receiver] = make_channel<MonitorEvent>();
    receiver_ = std::move(receiver);
    thread_ = std::thread([this, s = std::move(sender)]() mutable { run_monitor(std::move(s), stop_); });
  }
  ~RunningMonitor() {
    // The flag is set before the join, which would otherwise wait for a monitor that was never
    // told to stop. Joining here also keeps stop_ alive until the thread is done with it.
    stop_ = true;
    thread_.join();
  }
  // Returns the next event of type Kind, or nullopt on timeout or once the monitor has gone.
  // Events of other kinds are consumed on the way and cannot be waited for later; only their
  // description stays in seen.
  template <class Kind>
  std::optional<Kind> wait_for(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Short waits let the loop look at the deadline again, so a call overruns its timeout by
      // about 100 ms at most.
      auto next = receiver_.recv_for(100ms);
      if (next.status == RecvStatus::Disconnected) return std::nullopt;
      if (next.value) {
        seen.push_back(describe(*next.value));
        if (const auto* event = std::get_if<Kind>(&*next.value)) return *event;
      }
    }
    return std::nullopt;
  }
  // Descriptions of the events received so far, in order, printed when an expectation fails.
  std::vector<std::string> seen;

 private:
  std::atomic<bool> stop_{false};
  Receiver<MonitorEvent> receiver_;
  std::thread thread_;
};

// Starts each test with the fob lifted and lifts it again afterwards, because the bridge and pcscd
// keep their state from one test to the next.
class RealStack : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so without the control socket no test goes on
    // to the real service.
    ASSERT_FALSE(env("VX_E2E_CONTROL").empty()) << "run the end-to-end tests through scripts/test.sh";
    ASSERT_EQ(e2e_control("lift"), "ok");
    std::this_thread::sleep_for(300ms);  // let pcscd notice the fob is out before a place
  }
  void TearDown() override { e2e_control("lift"); }

  // An empty string stands for no reader chosen, which the tests then refuse by name.
  static std::string reader() {
    const auto chosen = choose_reader();
    return chosen.value_or("");
  }
};

// The monitor starts while the fob is out, so the place must show up as a new CardPresent and the
// lift as a CardAbsent.
TEST_F(RealStack, MonitorReportsTheFobPlacedAndLifted) {
  RunningMonitor monitor;
  ASSERT_EQ(e2e_control("place"), "ok");
  const auto present = monitor.wait_for<CardPresent>(10s);
  ASSERT_TRUE(present.has_value()) << ::testing::PrintToString(monitor.seen);
  EXPECT_NE(present->reader.find("PICC"), std::string::npos) << present->reader;
  ASSERT_EQ(e2e_control("lift"), "ok");
  EXPECT_TRUE(monitor.wait_for<CardAbsent>(10s).has_value()) << ::testing::PrintToString(monitor.seen);
}

TEST_F(RealStack, SessionOperationsOnTheVirtualFob) {
  // The UID is given to the bridge here, so the value read back through the whole stack can be
  // compared exactly.
  ASSERT_EQ(e2e_control("place 04a1b2c3d4e5f6"), "ok");
  const std::string name = reader();
  ASSERT_NE(name.find("PICC"), std::string::npos) << "the PICC slot is chosen: " << name;
  auto session = CardSession::connect_with_retry(name, 3);
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(session->cold_reset().has_value());
  const auto uid = session->read_uid();
  ASSERT_TRUE(uid.has_value()) << uid.error().text();
  EXPECT_EQ(hex::encode(*uid), "04a1b2c3d4e5f6");
  const auto atr = session->read_atr();
  ASSERT_TRUE(atr.has_value()) << atr.error();
  ASSERT_FALSE(atr->empty());
  EXPECT_EQ(atr->front(), 0x3B);
  // A command the fob does not support must come back as a response with an error status, not as a
  // transport error, and must leave the session usable.
  const auto unknown = session->transmit({0x80, 0x50, 0x00, 0x00, {}, 0});
  ASSERT_TRUE(unknown.has_value()) << unknown.error().text();
  EXPECT_FALSE(unknown->status.is_success());
  EXPECT_EQ(session->read_uid().value(), *uid);  // still talking after the error answer
}

// Here a separate process holds the card, so the sharing violation comes from pcscd itself and
// connect has to wait it out.
TEST_F(RealStack, ConnectWaitsForAnotherProgramHoldingTheCardExclusively) {
  ASSERT_EQ(e2e_control("place"), "ok");
  const std::string name = reader();
  ASSERT_FALSE(name.empty());
  {  // the card must be there before the holder starts
    // This session closes at the end of the block; while it was open, the holder could not get
    // exclusive access.
    auto first = CardSession::connect_with_retry(name, 5);
    ASSERT_TRUE(first.has_value()) << first.error();
  }
  const std::string command = std::string(VX_PCSC_HOLD_PATH) + " '" + name + "' 600";
  std::FILE* holder = ::popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[32] = {};
  // Blocks until the holder reports that it has the card. Connecting earlier could succeed at the
  // first call and prove nothing.
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  ASSERT_STREQ(line, "held\n");

  // The test keeps its own pointer to the backend so that it can read the count after connecting.
  auto backend = std::make_shared<CountingBackend>();
  auto session = CardSession::connect(backend, name);
  EXPECT_TRUE(session.has_value()) << session.error().text();
  EXPECT_GE(backend->connects.load(), 2) << "the first calls meet the exclusive holder";
  // Five is the number of busy attempts after which connect gives up, so a successful connect
  // stays within it.
  EXPECT_LE(backend->connects.load(), 5);
  // pclose waits for the holder to end and returns its exit status, so a failure in that process
  // fails the test too.
  EXPECT_EQ(::pclose(holder), 0);
}

// The fob stays in place during the restart, so the second CardPresent can only come from the
// monitor connecting to the new service and looking again.
TEST_F(RealStack, MonitorRecoversWhenPcscdIsRestarted) {
  const std::string restart = env("VX_E2E_RESTART_PCSCD");
  ASSERT_FALSE(restart.empty());
  RunningMonitor monitor;
  ASSERT_EQ(e2e_control("place"), "ok");
  ASSERT_TRUE(monitor.wait_for<CardPresent>(10s).has_value()) << ::testing::PrintToString(monitor.seen);

  ASSERT_EQ(std::system(restart.c_str()), 0);
  // The old context is gone with the old service; the card must be reported again.
  const auto again = monitor.wait_for<CardPresent>(30s);
  // Other events reported around the restart do not disturb this wait; they are only added to
  // seen.
  EXPECT_TRUE(again.has_value()) << ::testing::PrintToString(monitor.seen);
  // Lifting the fob shows that the monitor still follows changes after recovering, beyond the
  // first report.
  ASSERT_EQ(e2e_control("lift"), "ok");
  EXPECT_TRUE(monitor.wait_for<CardAbsent>(10s).has_value()) << ::testing::PrintToString(monitor.seen);
}

}  // namespace
}  // namespace vx::transport
