/*
 * Passes each command through handle, process and dispatch, and cuts long answers into pieces on
 * the way back. handle serves GET RESPONSE itself and drops the leftover answer before any other
 * command it accepts. process settles the secure channel and unwraps, then dispatch picks a
 * card-wide handler or the selected application. These steps share applications_, selected_,
 * channel_ and rest_of_answer_; selected_ is an index into applications_, whose entry 0 is the
 * card manager's own. The secured flag is set in process and handed down as an argument, so a
 * handler can tell an unwrapped command from a plain one.
 */
#include "card_manager.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "class_byte.hpp"
#include "data_answer.hpp"
#include "security_domain.hpp"
#include "vfob/status_words.hpp"

namespace vfob {
namespace {

constexpr std::uint8_t kSelect = 0xA4;
constexpr std::uint8_t kGetResponse = 0xC0;
constexpr std::uint8_t kInitializeUpdate = 0x50;
constexpr std::uint8_t kExternalAuthenticate = 0x82;
constexpr std::uint8_t kGetData = 0xCA;
constexpr std::uint8_t kStoreData = 0xE2;
constexpr std::uint8_t kSetConfigP1 = 0x88;  // STORE DATA P1 of the card's configuration items
constexpr std::uint8_t kScp03 = 0x03;
constexpr std::uint8_t kScpParameter = 0x70;
// The counter is sent as three bytes, and this is the largest value they hold.
constexpr std::uint32_t kLastSequenceCounter = 0xFFFFFF;
// 10 + 3 + 8 + 8 bytes: the answer up to, but without, the three counter bytes.
constexpr std::size_t kShortInitializeUpdateAnswer = 29;

// Configuration items: tag DF 2B, then item (2 bytes), length, value.
constexpr std::uint8_t kConfigTag[] = {0xDF, 0x2B};
constexpr std::uint16_t kSleepModeItem = 0x10C8;

bool starts_with_config_tag(const std::vector<std::uint8_t>& data) {
  return data.size() >= 2 && data[0] == kConfigTag[0] && data[1] == kConfigTag[1];
}

}  // namespace

// The parameter is moved into config_, so the other members must be initialised from config_; this
// depends on config_ being declared before them.
CardManager::CardManager(CardManagerConfig config, std::span<const std::uint8_t> chip_uid)
    : config_(std::move(config)),
      sequence_counter_(config_.sequence_counter),
      sleep_value_(config_.sleep_value) {
  if (config_.card_uid) {
    card_uid_ = *config_.card_uid;
  } else {
    // A 7-byte chip UID fills the first seven bytes and leaves the last three zero; one longer
    // than ten bytes is cut.
    std::copy_n(chip_uid.begin(), std::min(chip_uid.size(), card_uid_.size()), card_uid_.begin());
  }
  // Must be the first entry: selected_ starts at 0, and both reset and a SELECT without data go
  // back to it.
  applications_.push_back(std::make_unique<IssuerSecurityDomain>());
}

// Takes ownership. All checks run before the append, so a throw leaves applications_ as it was.
void CardManager::install(std::unique_ptr<Application> application) {
  if (!application) throw std::invalid_argument("null application");
  const auto aid = application->aid();
  if (aid.size() < 5 || aid.size() > 16) throw std::invalid_argument("AID must be 5 to 16 bytes");
  for (const auto& installed : applications_) {
    if (installed->aid() == aid) throw std::invalid_argument("AID already installed");
  }
  applications_.push_back(std::move(application));
}

void CardManager::load(LoadFile file) {
  if (file.aid.size() < 5 || file.aid.size() > 16) {
    throw std::invalid_argument("load file AID must be 5 to 16 bytes");
  }
  // Checked here so that the INSTALL command can call make_instance without testing it.
  if (!file.make_instance) throw std::invalid_argument("load file without make_instance");
  for (const LoadFile& loaded : load_files_) {
    if (loaded.aid == file.aid) throw std::invalid_argument("load file already on the card");
  }
  load_files_.push_back(std::move(file));
}

const Application* CardManager::application(std::span<const std::uint8_t> aid) const {
  for (const auto& installed : applications_) {
    const auto installed_aid = installed->aid();
    // This form of std::equal compares lengths too, so a shortened AID does not match here, unlike
    // in select.
    if (std::equal(aid.begin(), aid.end(), installed_aid.begin(), installed_aid.end())) {
      return installed.get();
    }
  }
  return nullptr;
}

CardManagerState CardManager::state(bool command_secured) const {
  CardManagerState state;
  state.selected_aid = applications_[selected_]->aid();
  state.authentication_pending = channel_.state() == SecureChannel::State::kPending;
  state.secure_session_open = channel_.state() == SecureChannel::State::kOpen;
  state.security_level = channel_.level();
  state.sequence_counter = sequence_counter_;
  state.command_secured = command_secured;
  state.sleep_value = sleep_value_;
  return state;
}

// sequence_counter_ and sleep_value_ are left alone and so survive a reset. on_deselect runs only
// if another application was selected, and on_select is not called.
void CardManager::on_reset() {
  channel_.end();
  rest_of_answer_.clear();
  select_application(0);
}

std::optional<ResponseApdu> CardManager::handle(const CommandApdu& command) {
  if (!is_interindustry_class(command.cla) && !is_proprietary_class(command.cla)) {
    return std::nullopt;
  }
  // Must come before the clear below, which would throw away the very bytes this command asks for.
  if (is_interindustry_class(command.cla) && !is_wrapped_class(command.cla) &&
      command.ins == kGetResponse) {
    return get_response(command);
  }
  rest_of_answer_.clear();
  try {
    return send_in_pieces(process(command), command);
  } catch (const std::exception&) {  // OpenSSL failed, or an application threw
    // The exception may have interrupted a handshake or a command in a session, so the channel is
    // ended and the host gets a status word.
    channel_.end();
    return ResponseApdu::status(sw::kNoPreciseDiagnosis);
  }
}

namespace {

// How many bytes one response may carry for this command.
std::size_t piece_size(const CommandApdu& command, std::size_t buffer) {
  return std::min(command.ne.value_or(256), buffer);
}

// 61 xx: xx bytes are left (00: 256 or more).
std::uint16_t more_data(std::size_t left) {
  // 44 bytes left give 612C; 300 left give 6100.
  return static_cast<std::uint16_t>(0x6100 | (left > 0xFF ? 0 : left));
}

}  // namespace

ResponseApdu CardManager::send_in_pieces(ResponseApdu answer, const CommandApdu& command) {
  const std::size_t piece = piece_size(command, config_.response_buffer_size);
  // An answer with another status word goes out whole, because 61 xx would overwrite that status.
  if (answer.sw != sw::kSuccess || answer.data.size() <= piece) return answer;
  const auto cut = answer.data.begin() + static_cast<std::ptrdiff_t>(piece);
  // The tail is copied before the erase removes it. With a piece of 256, a 300-byte answer sends
  // 256 bytes and keeps 44.
  rest_of_answer_.assign(cut, answer.data.end());
  answer.data.erase(cut, answer.data.end());
  answer.sw = more_data(rest_of_answer_.size());
  return answer;
}

ResponseApdu CardManager::get_response(const CommandApdu& command) {
  // The refusals leave rest_of_answer_ untouched, so a corrected GET RESPONSE can still fetch it.
  if (command.p1 != 0x00 || command.p2 != 0x00) return ResponseApdu::status(sw::kIncorrectP1P2);
  if (rest_of_answer_.empty()) return ResponseApdu::status(sw::kConditionsNotSatisfied);
  if (!command.data.empty()) return ResponseApdu::status(sw::kWrongLength);
  const std::size_t piece =
      std::min(piece_size(command, config_.response_buffer_size), rest_of_answer_.size());
  const auto cut = rest_of_answer_.begin() + static_cast<std::ptrdiff_t>(piece);
  // The piece is copied out before the erase, which shifts the remaining bytes to the front.
  ResponseApdu answer{{rest_of_answer_.begin(), cut}, sw::kSuccess};
  rest_of_answer_.erase(rest_of_answer_.begin(), cut);
  if (!rest_of_answer_.empty()) answer.sw = more_data(rest_of_answer_.size());
  return answer;
}

ResponseApdu CardManager::process(const CommandApdu& command) {
  const bool proprietary = is_proprietary_class(command.cla);
  if (channel_.state() == SecureChannel::State::kPending) {
    // The wrapped bit is not tested here; authenticate gets the whole command and supplies the
    // status word.
    if (proprietary && command.ins == kExternalAuthenticate) {
      return ResponseApdu::status(channel_.authenticate(command));
    }
    channel_.end();
  }
  if (proprietary && !is_wrapped_class(command.cla) && command.ins == kInitializeUpdate) {
    return initialize_update(command);
  }
  // Plain: passed on as it is, whatever the session; the handler decides.
  if (!is_wrapped_class(command.cla)) return dispatch(command, false);
  if (channel_.state() == SecureChannel::State::kOpen && (channel_.level() & kLevelCMac) != 0) {
    // Yields either the plain command or the status word to answer with. This is the one path that
    // dispatches with secured set to true.
    auto plain = channel_.unwrap(command);
    if (!plain) return ResponseApdu::status(plain.error());
    return dispatch(*plain, true);
  }
  // Wrapped, but no session with C-MAC to check it against.
  if (proprietary && command.ins == kExternalAuthenticate) {
    return ResponseApdu::status(sw::kConditionsNotSatisfied);
  }
  channel_.end();
  return ResponseApdu::status(sw::kSecurityNotSatisfied);
}

ResponseApdu CardManager::dispatch(const CommandApdu& command, bool secured) {
  if (is_interindustry_class(command.cla) && command.ins == kSelect) return select(command);
  if (is_proprietary_class(command.cla)) {
    // process has already taken the plain ones, so only one that arrived wrapped gets here.
    if (command.ins == kInitializeUpdate) return initialize_update(command);
    if (command.ins == kExternalAuthenticate) {
      return ResponseApdu::status(sw::kConditionsNotSatisfied);
    }
    if (command.ins == kGetData) {
      // card_data returns nullopt for tags it does not serve, and the command then goes on towards
      // the selected application.
      if (auto answer = card_data(command, secured)) return *answer;
    }
    if (command.ins == kStoreData && command.p1 == kSetConfigP1) {
      return set_config(command, secured);
    }
    if (selected_ == 0) {
      if (auto answer = content_management(command, secured)) return *answer;
    }
  }
  // The application receives the card state together with how this command arrived. If it returns
  // nothing, the instruction counts as unsupported.
  if (auto answer = applications_[selected_]->process(command, state(secured))) return *answer;
  return ResponseApdu::status(sw::kInsNotSupported);
}

ResponseApdu CardManager::select(const CommandApdu& command) {
  // By name (P1 04), first or only occurrence, with FCI (P2 00) or without (P2 0C).
  if (command.p1 != 0x04 || (command.p2 != 0x00 && command.p2 != 0x0C)) {
    return ResponseApdu::status(sw::kIncorrectP1P2);
  }
  std::size_t found = 0;  // no data: the default application, the card manager
  if (!command.data.empty()) {
    const auto& wanted = command.data;
    const auto match =
        std::find_if(applications_.begin(), applications_.end(), [&](const auto& app) {
          const auto aid = app->aid();
          // A name may be a prefix of at least five bytes, and the first match in installation
          // order wins: five bytes can match a 7-byte AID, eight cannot. The size test must
          // precede std::equal, which reads wanted.size() bytes from aid.
          return wanted.size() >= 5 && wanted.size() <= aid.size() &&
                 std::equal(wanted.begin(), wanted.end(), aid.begin());
        });
    if (match == applications_.end()) return ResponseApdu::status(sw::kFileNotFound);
    found = static_cast<std::size_t>(match - applications_.begin());
  }
  // Failures have returned by now, so an unsuccessful SELECT keeps both the session and the
  // selection.
  channel_.end();
  select_application(found);
  applications_[found]->on_select();
  if (command.p2 == 0x0C) return ResponseApdu::status(sw::kSuccess);
  return answer_data(applications_[found]->fci(), command);
}

void CardManager::select_application(std::size_t index) {
  // The old application is told before the index changes. Selecting the same one again skips
  // on_deselect, though select still calls on_select.
  if (index != selected_) applications_[selected_]->on_deselect();
  selected_ = index;
}

ResponseApdu CardManager::initialize_update(const CommandApdu& command) {
  // Runs before the checks, so even a refused INITIALIZE UPDATE ends the session.
  channel_.end();
  // P1 00 accepts whichever key version is configured.
  if (command.p1 != 0x00 && command.p1 != config_.key_version) {
    return ResponseApdu::status(sw::kReferencedDataNotFound);
  }
  if (command.p2 != 0x00) return ResponseApdu::status(sw::kIncorrectP1P2);
  // The fixed-size span passed to begin needs exactly eight bytes.
  if (command.data.size() != 8) return ResponseApdu::status(sw::kWrongLength);

  std::array<std::uint8_t, 8> card_challenge{};
  // A configured challenge replaces the random one. RAND_bytes reports success only with 1, and a
  // failure returns before begin starts a new handshake.
  if (config_.card_challenge) {
    card_challenge = *config_.card_challenge;
  } else if (RAND_bytes(card_challenge.data(), static_cast<int>(card_challenge.size())) != 1) {
    return ResponseApdu::status(sw::kNoPreciseDiagnosis);
  }
  const auto card_cryptogram = channel_.begin(
      config_.keys, std::span<const std::uint8_t, 8>(command.data.data(), 8), card_challenge);

  std::vector<std::uint8_t> answer(config_.diversification_data.begin(),
                                   config_.diversification_data.end());
  answer.insert(answer.end(), {config_.key_version, kScp03, kScpParameter});
  answer.insert(answer.end(), card_challenge.begin(), card_challenge.end());
  answer.insert(answer.end(), card_cryptogram.begin(), card_cryptogram.end());
  // Most significant byte first: 0x010203 goes out as 01 02 03.
  answer.insert(answer.end(), {static_cast<std::uint8_t>(sequence_counter_ >> 16),
                               static_cast<std::uint8_t>(sequence_counter_ >> 8),
                               static_cast<std::uint8_t>(sequence_counter_)});
  if (config_.omit_sequence_counter) answer.resize(kShortInitializeUpdateAnswer);
  // Stepped after use, so the answer carries the old value, and also when the counter was left out
  // of it. At the limit it stays put and does not outgrow its three bytes.
  if (sequence_counter_ < kLastSequenceCounter) ++sequence_counter_;
  return answer_data(std::move(answer), command);
}

std::optional<ResponseApdu> CardManager::card_data(const CommandApdu& command,
                                                   bool secured) const {
  // P1 is the high byte: 01 51 gives 0x0151.
  const int tag = command.p1 << 8 | command.p2;
  if (tag == 0x00FE) {  // platform identification (tag list DF 28), configuration (DF 2B)
    if (starts_with_config_tag(command.data)) return get_config(command, secured);
    if (command.data != std::vector<std::uint8_t>{0xDF, 0x28}) {
      return ResponseApdu::status(sw::kReferencedDataNotFound);
    }
    return answer_data(config_.platform_data, command);
  }
  if (tag == 0x0151) {  // card UID
    if (!command.data.empty()) return ResponseApdu::status(sw::kWrongLength);
    return answer_data({card_uid_.begin(), card_uid_.end()}, command);
  }
  return std::nullopt;
}

bool CardManager::authenticated(bool secured) const {
  return secured || channel_.state() == SecureChannel::State::kOpen;
}

// Returns the status word to refuse with, so nullopt means that access is granted.
std::optional<std::uint16_t> CardManager::config_refusal(bool secured) const {
  if (secured) return std::nullopt;
  if (!authenticated(secured) || config_.sleep_requires_secure_messaging) {
    return sw::kSecurityNotSatisfied;
  }
  return std::nullopt;
}

ResponseApdu CardManager::get_config(const CommandApdu& command, bool secured) const {
  if (auto refusal = config_refusal(secured)) return ResponseApdu::status(*refusal);
  // DF 2B 02 <item>.
  const auto& data = command.data;
  // The size is tested first so that data[2] to data[4] exist.
  if (data.size() != 5 || data[2] != 2) return ResponseApdu::status(sw::kWrongData);
  if ((data[3] << 8 | data[4]) != kSleepModeItem) {
    return ResponseApdu::status(sw::kReferencedDataNotFound);
  }
  // This path skips the FE 05 framing below and sends the configured bytes as they are, though
  // handle may still cut them into pieces.
  if (config_.sleep_config_response) return {*config_.sleep_config_response, sw::kSuccess};
  return answer_data({0xFE, 0x05, kConfigTag[0], kConfigTag[1], 0x02,
                      static_cast<std::uint8_t>(sleep_value_ >> 8),
                      static_cast<std::uint8_t>(sleep_value_ & 0xFF)},
                     command);
}

ResponseApdu CardManager::set_config(const CommandApdu& command, bool secured) {
  if (auto refusal = config_refusal(secured)) return ResponseApdu::status(*refusal);
  if (command.p2 != 0x00) return ResponseApdu::status(sw::kIncorrectP1P2);
  // DF 2B <length> <item> <value length> <value>.
  const auto& data = command.data;
  if (!starts_with_config_tag(data)) return ResponseApdu::status(sw::kReferencedDataNotFound);
  // Both lengths must reach exactly to the end. DF 2B 05 10 C8 02 hi lo has 8 bytes, so they must
  // be 8 - 3 = 5 and 8 - 6 = 2.
  if (data.size() < 6 || data[2] != data.size() - 3 || data[5] != data.size() - 6) {
    return ResponseApdu::status(sw::kWrongData);
  }
  if ((data[3] << 8 | data[4]) != kSleepModeItem) {
    return ResponseApdu::status(sw::kReferencedDataNotFound);
  }
  // The check above tied this length to the data size, so a value of 2 also guarantees data[6] and
  // data[7].
  if (data[5] != 2) return ResponseApdu::status(sw::kWrongData);
  // The host gets success either way; with an ignored write, a later get_config still reports the
  // old value.
  if (!config_.sleep_write_ignored) {
    sleep_value_ = static_cast<std::uint16_t>(data[6] << 8 | data[7]);
  }
  return ResponseApdu::status(sw::kSuccess);
}

}  // namespace vfob
