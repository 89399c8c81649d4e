// vfob::VirtualFob: the simulated key fob, with an APDU log and faults on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vfob/application.hpp"
#include "vfob/card.hpp"
#include "vfob/card_manager_state.hpp"
#include "vfob/command_handler.hpp"
#include "vfob/fault.hpp"
#include "vfob/fob_applet.hpp"
#include "vfob/fob_config.hpp"

namespace vfob {

class CardManager;

// One command the fob received and what it answered (empty: no answer).
struct Exchange {
  std::vector<std::uint8_t> command;
  std::vector<std::uint8_t> response;
  bool powered = true;  // false: arrived while unpowered
  bool operator==(const Exchange&) const = default;
};

// Command dispatch: unpowered -> no answer; fault hook; malformed APDU -> 6700;
// reader commands (CLA FF: FF CA 00 00 Le answers the UID); the added handlers in order;
// the card manager, when the configuration has one (it answers every command of classes 0x
// and 8x); otherwise 6E00 for a class the card does not know and 6D00 for an unknown
// instruction.
//
// Known classes: 0x00-0x0F and 0x40-0x7F (interindustry), 0x80-0x8F and 0xC0-0xFE
// (proprietary, e.g. card-manager commands). Every other class is answered with 6E00.
//
// Thread safety: every member locks the fob's mutex; handlers and the fault hook run under
// it. See card.hpp for how hosts swap fobs.
class VirtualFob final : public Card {
 public:
  // Throws std::invalid_argument when config.problem() reports one.
  explicit VirtualFob(FobConfig config = {});
  ~VirtualFob() override;

  std::vector<std::uint8_t> atr() const override;
  void power_on() override;
  void power_off() override;
  void reset() override;  // also powers an unpowered fob
  std::vector<std::uint8_t> transmit(std::span<const std::uint8_t> command) override;

  [[nodiscard]] const FobConfig& config() const { return config_; }  // fixed at construction
  [[nodiscard]] const std::vector<std::uint8_t>& uid() const { return config_.uid; }
  [[nodiscard]] bool powered() const;

  // Appends a layer after the reader commands and the layers added before, ahead of the
  // card manager.
  void add_handler(std::unique_ptr<CommandHandler> handler);

  // Puts an application (applet) on the card manager, selectable by its AID.
  // Throws std::logic_error for a fob without card manager, std::invalid_argument for a
  // null application or a bad or duplicate AID.
  void install_application(std::unique_ptr<Application> application);

  // Puts a load file on the card manager: GET STATUS lists it, INSTALL makes instances of it.
  // Throws std::logic_error for a fob without card manager, std::invalid_argument for a bad
  // or duplicate AID or no make_instance.
  void load_package(LoadFile file);

  // Selection and secure session of the card manager; nothing for a fob without one.
  [[nodiscard]] std::optional<CardManagerState> card_manager_state() const;
  // True while an authenticated secure session is open (never without card manager).
  [[nodiscard]] bool secure_session_open() const;

  // A copy of what the fob applet (kFobAppletAid) holds; nothing when it is not installed
  // (also after a DELETE; an INSTALL makes a fresh one).
  [[nodiscard]] std::optional<FobAppletRecord> fob_applet() const;

  // Installs (or with an empty function removes) the fault hook; its command count
  // starts again at 1.
  void on_command(FaultHook hook);

  // What the fob received, oldest first; the oldest entries are dropped beyond kMaxLogEntries.
  static constexpr std::size_t kMaxLogEntries = 65536;
  [[nodiscard]] std::vector<Exchange> log() const;
  void clear_log();

 private:
  std::vector<std::uint8_t> process(std::span<const std::uint8_t> command);  // lock held
  void reset_session();                                                     // lock held

  const FobConfig config_;
  mutable std::mutex mutex_;
  bool powered_ = false;
  std::vector<std::unique_ptr<CommandHandler>> handlers_;
  std::unique_ptr<CardManager> card_manager_;  // null: bare chip
  FaultHook fault_hook_;
  std::size_t commands_since_hook_ = 0;
  std::deque<Exchange> log_;
};

}  // namespace vfob
