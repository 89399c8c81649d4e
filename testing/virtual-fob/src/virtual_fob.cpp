/*
 * Simulates a card that takes raw command bytes and returns raw response bytes. transmit logs each
 * exchange and passes commands to process while the fob is powered. There the fault hook comes
 * first, then the handlers in order, then the card manager, and the first answer wins. process and
 * reset_session run with the mutex already held by their callers.
 */
#include "vfob/virtual_fob.hpp"

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "card_manager.hpp"
#include "reader_commands.hpp"
#include "vfob/apdu.hpp"
#include "vfob/status_words.hpp"

namespace vfob {
namespace {

// Classes 10 to 3F and 90 to BF count as unknown.
bool is_known_class(std::uint8_t cla) {
  return cla <= 0x0F || (cla >= 0x40 && cla <= 0x8F) || cla >= 0xC0;
}

}  // namespace

VirtualFob::VirtualFob(FobConfig config) : config_(std::move(config)) {
  if (auto problem = config_.problem()) throw std::invalid_argument(*problem);
  // Added first, so class FF commands are answered here before handlers from add_handler see them.
  handlers_.push_back(std::make_unique<ReaderCommands>(config_.uid));
  if (config_.card_manager) {
    card_manager_ = std::make_unique<CardManager>(*config_.card_manager, config_.uid);
  }
}

// Defined here, where CardManager is a complete type, as deleting it through a unique_ptr
// requires.
VirtualFob::~VirtualFob() = default;

std::vector<std::uint8_t> VirtualFob::atr() const { return config_.atr; }

void VirtualFob::power_on() {
  const std::lock_guard lock(mutex_);
  powered_ = true;
  reset_session();
}

void VirtualFob::power_off() {
  const std::lock_guard lock(mutex_);
  powered_ = false;
  reset_session();
}

void VirtualFob::reset() {
  const std::lock_guard lock(mutex_);
  // A reset also powers on a fob that was off.
  powered_ = true;
  reset_session();
}

bool VirtualFob::powered() const {
  const std::lock_guard lock(mutex_);
  return powered_;
}

void VirtualFob::add_handler(std::unique_ptr<CommandHandler> handler) {
  if (!handler) throw std::invalid_argument("null command handler");
  const std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void VirtualFob::install_application(std::unique_ptr<Application> application) {
  const std::lock_guard lock(mutex_);
  if (!card_manager_) throw std::logic_error("this fob has no card manager");
  card_manager_->install(std::move(application));
}

void VirtualFob::load_package(LoadFile file) {
  const std::lock_guard lock(mutex_);
  if (!card_manager_) throw std::logic_error("this fob has no card manager");
  card_manager_->load(std::move(file));
}

std::optional<CardManagerState> VirtualFob::card_manager_state() const {
  const std::lock_guard lock(mutex_);
  if (!card_manager_) return std::nullopt;
  return card_manager_->state();
}

bool VirtualFob::secure_session_open() const {
  // No lock here: card_manager_state takes the mutex, and holding it already would lock it twice.
  const auto state = card_manager_state();
  return state && state->secure_session_open;
}

std::optional<FobAppletRecord> VirtualFob::fob_applet() const {
  const std::lock_guard lock(mutex_);
  if (!card_manager_) return std::nullopt;
  // A null pointer and an application of another type both make the cast null, so both give
  // nullopt.
  const auto* applet = dynamic_cast<const FobApplet*>(card_manager_->application(kFobAppletAid));
  if (!applet) return std::nullopt;
  return applet->record();
}

void VirtualFob::on_command(FaultHook hook) {
  const std::lock_guard lock(mutex_);
  fault_hook_ = std::move(hook);
  // Restarting the count makes the next command number 1 for the new hook.
  commands_since_hook_ = 0;
}

std::vector<Exchange> VirtualFob::log() const {
  const std::lock_guard lock(mutex_);
  return {log_.begin(), log_.end()};
}

void VirtualFob::clear_log() {
  const std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<std::uint8_t> VirtualFob::transmit(std::span<const std::uint8_t> command) {
  const std::lock_guard lock(mutex_);
  const bool was_powered = powered_;
  std::vector<std::uint8_t> response = was_powered ? process(command) : std::vector<std::uint8_t>{};
  // The oldest entry goes before the new one is added, which keeps the log within kMaxLogEntries.
  if (log_.size() >= kMaxLogEntries) log_.pop_front();
  // Commands sent without power are logged too, with an empty response.
  log_.push_back({{command.begin(), command.end()}, response, was_powered});
  return response;
}

std::vector<std::uint8_t> VirtualFob::process(std::span<const std::uint8_t> command) {
  if (fault_hook_) {
    // The hook sees the raw bytes before parsing, so malformed commands count as well. It runs
    // under the mutex and must not call back into methods that lock it.
    if (auto fault = fault_hook_(++commands_since_hook_, command)) {
      return std::visit(
          [](const auto& f) -> std::vector<std::uint8_t> {
            if constexpr (std::is_same_v<std::decay_t<decltype(f)>, AnswerStatus>) {
              return ResponseApdu::status(f.sw).to_bytes();
            } else {
              return {};  // Mute
            }
          },
          *fault);
    }
  }

  const auto apdu = parse_command(command);
  if (!apdu) return ResponseApdu::status(sw::kWrongLength).to_bytes();
  for (const auto& handler : handlers_) {
    if (auto response = handler->handle(*apdu)) return response->to_bytes();
  }
  if (card_manager_) {
    if (auto response = card_manager_->handle(*apdu)) return response->to_bytes();
  }
  // Reached when nobody answered: class 00 gets the instruction error, class 90 the class error.
  return ResponseApdu::status(is_known_class(apdu->cla) ? sw::kInsNotSupported
                                                        : sw::kClaNotSupported)
      .to_bytes();
}

void VirtualFob::reset_session() {
  for (const auto& handler : handlers_) handler->on_reset();
  if (card_manager_) card_manager_->on_reset();
}

}  // namespace vfob
