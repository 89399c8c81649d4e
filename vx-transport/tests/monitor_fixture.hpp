// The presence monitor run in virtual time on the simulated service, in either waiting mode:
// a script of placed and lifted cards, then the events the monitor reported.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.hpp"
#include "vx/transport/monitor.hpp"

namespace vx::transport::testing {

class MonitorFixture : protected SimFixture {
 protected:
  void at(std::chrono::milliseconds when, std::function<void(sim::SimPcsc&)> action) {
    sim->schedule(when, std::move(action));
  }
  void place_at(std::chrono::milliseconds when, const char* reader) {
    at(when, [reader](sim::SimPcsc& s) { s.insert_card(reader, std::make_shared<vfob::VirtualFob>()); });
  }
  void lift_at(std::chrono::milliseconds when, const char* reader) {
    at(when, [reader](sim::SimPcsc& s) { s.remove_card(reader); });
  }

  // Runs the monitor until `stop_at` and returns what it reported. Polling runs through the
  // stop-flag overload (the one the station has always used); Notify through a MonitorStop,
  // requested at `stop_at` from inside the simulated service.
  std::vector<MonitorEvent> run_until(std::chrono::milliseconds stop_at, ReaderScope scope = ReaderScope::every_reader(),
                                      MonitorWait wait = MonitorWait::Poll) {
    auto [sender, receiver] = make_channel<MonitorEvent>();
    if (wait == MonitorWait::Poll) {
      std::atomic<bool> stop{false};
      sim->schedule(stop_at, [&](sim::SimPcsc&) { stop = true; });
      run_monitor(*sim, std::move(sender), stop, std::move(scope));
    } else {
      MonitorStop stop;
      sim->schedule(stop_at, [&](sim::SimPcsc&) { stop.request(); });
      run_monitor(*sim, std::move(sender), stop, std::move(scope), {wait});
    }
    std::vector<MonitorEvent> events;
    while (auto event = receiver.try_recv().value) events.push_back(std::move(*event));
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Disconnected) << "the sender is dropped on return";
    EXPECT_EQ(sim->unreleased_contexts(), 0u);
    return events;
  }
};

inline std::string wait_name(const ::testing::TestParamInfo<MonitorWait>& info) {
  return info.param == MonitorWait::Poll ? "Poll" : "Notify";
}

}  // namespace vx::transport::testing
