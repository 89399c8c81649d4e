// Application: one selectable application on the card (the card manager's own, an applet),
// reached through the card manager once selected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vfob/apdu.hpp"
#include "vfob/card_manager_state.hpp"

namespace vfob {

class Application {
 public:
  virtual ~Application() = default;

  // 5 to 16 bytes. A SELECT whose AID is a prefix of this one (5 bytes or more) selects it.
  [[nodiscard]] virtual std::vector<std::uint8_t> aid() const = 0;

  // The data a SELECT by AID answers with (FCI); the card manager adds 90 00.
  [[nodiscard]] virtual std::vector<std::uint8_t> fci() const = 0;

  // A command for this application while it is selected. A wrapped one is already
  // MAC-checked, decrypted and has CLA bit 04 cleared (state.command_secured is true); a
  // plain one arrives as sent, also inside a session (state.command_secured is false), and
  // the application decides whether it needs the secure channel. Nothing: the card
  // answers 6D00. SELECT, INITIALIZE UPDATE, EXTERNAL AUTHENTICATE, GET DATA 00FE / 0151 and
  // the card's configuration commands (80 E2 88) never arrive here. Called with the fob's
  // lock held.
  virtual std::optional<ResponseApdu> process(const CommandApdu& command,
                                              const CardManagerState& state) = 0;

  // A SELECT chose this application (also when it already was the selected one).
  virtual void on_select() {}

  // Another application was selected, or the card was reset.
  virtual void on_deselect() {}
};

// A load file (package) on the card: what INSTALL makes instances from and GET STATUS lists.
struct LoadFile {
  std::vector<std::uint8_t> aid;                   // 5 to 16 bytes
  std::vector<std::vector<std::uint8_t>> modules;  // the classes an instance can be made of
  // A fresh instance of module (one of modules) whose AID is instance_aid (5 to 16 bytes).
  std::function<std::unique_ptr<Application>(std::span<const std::uint8_t> module,
                                             std::span<const std::uint8_t> instance_aid)>
      make_instance;
};

}  // namespace vfob
