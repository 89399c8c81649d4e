// Watches the PC/SC readers and prints every card placed or lifted, with the card's UID and
// ATR, until interrupted. A first look at a reader set-up before the station window.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "vx/base/hex.hpp"
#include "vx/base/log.hpp"
#include "vx/transport/card_session.hpp"
#include "vx/transport/monitor.hpp"
#include "vx/transport/readers.hpp"

namespace {

constexpr std::string_view kLog = "vx_card_watch";
// Set in the signal handler and read through run_monitor on the monitor thread, hence atomic. The
// handler does nothing but this store, since little else is allowed there.
std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

// Runs on the main thread between two events, so later events wait in the channel meanwhile. A
// failed connect gives up on this card only.
void identify(const std::string& reader) {
  using vx::transport::CardSession;
  auto session = CardSession::connect_with_retry(reader, 3);
  if (!session) {
    vx::log::error(kLog, "connect: {}", session.error());
    return;
  }
  // A failed reset is only warned about; UID and ATR are still read.
  if (auto reset = session->cold_reset(); !reset) {
    vx::log::warn(kLog, "cold_reset failed: {}", reset.error().text());
  }
  const auto uid = session->read_uid();
  const auto atr = session->read_atr();
  const std::string uid_text = uid ? vx::hex::encode(*uid) : uid.error().text();
  const std::string atr_text = atr ? vx::hex::encode(*atr) : std::string("<unknown>");
  const vx::log::Field fields[] = {{"reader", reader}, {"uid", uid_text}, {"atr", atr_text}};
  vx::log::emit(vx::log::Level::Info, kLog, "card identified", fields);
}

}  // namespace

int main() {
  vx::log::PipelineOptions options;
  // The default filter applies when parse yields none; the null check keeps an unset variable from
  // reaching parse as a null pointer.
  options.filter = vx::log::Filter::parse(std::getenv(vx::log::kFilterVariable) != nullptr
                                              ? std::getenv(vx::log::kFilterVariable)
                                              : "")
                       .value_or(*vx::log::Filter::parse("vx_card_watch=info,vx_transport=info"));
  options.color = vx::log::color_from_environment();
  vx::log::install(std::move(options));
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  // The choice is only logged: the monitor is not given it, and identify uses the reader named in
  // the event.
  if (const auto reader = vx::transport::choose_reader()) {
    vx::log::info(kLog, "chosen reader: {}", *reader);
  } else {
    vx::log::warn(kLog, "no reader yet; waiting for one");
  }

  auto [events, incoming] = vx::make_channel<vx::transport::MonitorEvent>();
  // The thread owns the sender, and the lambda is mutable so that it can be moved on into
  // run_monitor.
  std::thread monitor([sender = std::move(events)]() mutable {
    vx::transport::run_monitor(std::move(sender), g_stop);
  });

  while (true) {
    auto next = incoming.recv_for(std::chrono::milliseconds(200));
    // The only way out of the loop: a signal sets g_stop, run_monitor returns, its sender is gone
    // and the channel disconnects. Both status checks must come before next.value is read.
    if (next.status == vx::RecvStatus::Disconnected) break;
    if (next.status == vx::RecvStatus::Empty) continue;
    const auto& event = *next.value;
    vx::log::info(kLog, "{}", vx::transport::describe(event));
    if (const auto* present = std::get_if<vx::transport::CardPresent>(&event)) identify(present->reader);
  }
  // A std::thread destroyed while still joinable would terminate the program.
  monitor.join();
  return 0;
}
