// The card manager's content management, while it is selected: GET STATUS, DELETE, INSTALL.
#include <algorithm>
#include <optional>

#include "card_manager.hpp"
#include "data_answer.hpp"
#include "vfob/status_words.hpp"

namespace vfob {
namespace {

constexpr std::uint8_t kGetStatus = 0xF2;
constexpr std::uint8_t kDelete = 0xE4;
constexpr std::uint8_t kInstall = 0xE6;
constexpr std::uint8_t kIssuerSecurityDomainOnly = 0x80;  // GET STATUS P1
constexpr std::uint8_t kDeleteRelatedObjects = 0x80;      // DELETE P2
constexpr std::uint8_t kInstallAndMakeSelectable = 0x0C;  // INSTALL P1

// Reads length-value fields one after the other.
class FieldReader {
 public:
  // Keeps a reference, so the vector must outlive the reader.
  explicit FieldReader(const std::vector<std::uint8_t>& data) : data_(data) {}

  // The next field, when its length is within [min, max] and it fits.
  std::optional<std::vector<std::uint8_t>> next(std::size_t min, std::size_t max) {
    if (at_ >= data_.size()) return std::nullopt;
    const std::size_t length = data_[at_];
    // at_ is below the size here, so the subtraction cannot wrap. With at_ 0 and six bytes of
    // data, a length of 5 just fits: 6 - 0 - 1 = 5. A refusal leaves at_ where it was.
    if (length < min || length > max || length > data_.size() - at_ - 1) return std::nullopt;
    const auto begin = data_.begin() + static_cast<std::ptrdiff_t>(at_ + 1);
    at_ += 1 + length;
    return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(length));
  }
  [[nodiscard]] bool done() const { return at_ == data_.size(); }

 private:
  const std::vector<std::uint8_t>& data_;
  std::size_t at_ = 0;
};

// DELETE and INSTALL answer one byte 00 (no receipt) when the host asked for data.
ResponseApdu done_answer(const CommandApdu& command) {
  if (!command.ne) return ResponseApdu::status(sw::kSuccess);
  return {{0x00}, sw::kSuccess};
}

void append_tlv(std::vector<std::uint8_t>& out, std::uint8_t tag,
                std::span<const std::uint8_t> value) {
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

// Returns nullopt for other instructions, and dispatch then passes the command to the selected
// application.
std::optional<ResponseApdu> CardManager::content_management(const CommandApdu& command,
                                                            bool secured) {
  switch (command.ins) {
    case kGetStatus:
      return get_status(command);
    case kDelete:
      return delete_object(command, secured);
    case kInstall:
      return install(command, secured);
    default:
      return std::nullopt;
  }
}

ResponseApdu CardManager::get_status(const CommandApdu& command) const {
  if (command.p1 != kIssuerSecurityDomainOnly || command.p2 != 0x00) {
    return ResponseApdu::status(sw::kIncorrectP1P2);
  }
  // Only an unfiltered search is accepted: no data at all, or 4F with an empty value.
  if (!command.data.empty() && command.data != std::vector<std::uint8_t>{0x4F, 0x00}) {
    return ResponseApdu::status(sw::kWrongData);
  }
  // 70 L { 4F <ISD AID> C5 <privileges> [82 <load file AID>]... }
  std::vector<std::uint8_t> entries;
  append_tlv(entries, 0x4F, kIssuerSecurityDomainAid);
  append_tlv(entries, 0xC5, kIssuerSecurityDomainPrivileges);
  for (const LoadFile& file : load_files_) append_tlv(entries, 0x82, file.aid);
  std::vector<std::uint8_t> answer;
  // The entries are collected first because the length of the outer field goes out ahead of them.
  append_tlv(answer, 0x70, entries);
  return answer_data(std::move(answer), command);
}

// Removes an installed instance by its exact AID. The first check that fails decides the status
// word, and nothing changes until all of them have passed.
ResponseApdu CardManager::delete_object(const CommandApdu& command, bool secured) {
  if (!authenticated(secured)) return ResponseApdu::status(sw::kSecurityNotSatisfied);
  if (command.p1 != 0x00 || (command.p2 != 0x00 && command.p2 != kDeleteRelatedObjects)) {
    return ResponseApdu::status(sw::kIncorrectP1P2);
  }
  // 4F <AID>.
  const auto& data = command.data;
  // Tag and length plus an AID of 5 to 16 bytes make 7 to 18. The size tests come first so that
  // data[0] and data[1] exist.
  if (data.size() < 7 || data.size() > 18 || data[0] != 0x4F || data[1] != data.size() - 2) {
    return ResponseApdu::status(sw::kWrongData);
  }
  const std::vector<std::uint8_t> aid(data.begin() + 2, data.end());
  // The search skips entry 0, so the card manager's own application can never be erased; its AID
  // is answered separately below.
  const auto instance = std::find_if(applications_.begin() + 1, applications_.end(),
                                     [&](const auto& app) { return app->aid() == aid; });
  if (instance == applications_.end()) {
    // The card manager itself and the load files stay on this card.
    const bool load_file = std::any_of(load_files_.begin(), load_files_.end(),
                                       [&](const LoadFile& file) { return file.aid == aid; });
    if (load_file || applications_.front()->aid() == aid) {
      return ResponseApdu::status(sw::kConditionsNotSatisfied);
    }
    return ResponseApdu::status(sw::kReferencedDataNotFound);
  }
  // The configured refusal replaces only a deletion that would have succeeded; an unknown AID
  // still gets its own status above.
  if (config_.delete_refusal) return ResponseApdu::status(*config_.delete_refusal);
  // Erasing moves later entries down by one, which is harmless to selected_ because it is 0
  // whenever dispatch comes here.
  applications_.erase(instance);  // never the selected one: that is the card manager
  return done_answer(command);
}

// Makes a new instance from a module of a load file already on the card, and adds it to
// applications_ only after every check has passed.
ResponseApdu CardManager::install(const CommandApdu& command, bool secured) {
  if (!authenticated(secured)) return ResponseApdu::status(sw::kSecurityNotSatisfied);
  if (command.p1 != kInstallAndMakeSelectable || command.p2 != 0x00) {
    return ResponseApdu::status(sw::kIncorrectP1P2);
  }
  // Load file AID, module AID, instance AID, privileges, install parameters, token.
  FieldReader fields(command.data);
  // Each read happens only if the one before succeeded, so testing token alone covers all six
  // fields.
  const auto file_aid = fields.next(5, 16);
  const auto module_aid = file_aid ? fields.next(5, 16) : std::nullopt;
  const auto instance_aid = module_aid ? fields.next(5, 16) : std::nullopt;
  const auto privileges = instance_aid ? fields.next(1, 3) : std::nullopt;
  const auto parameters = privileges ? fields.next(0, 255) : std::nullopt;
  const auto token = parameters ? fields.next(0, 255) : std::nullopt;
  // Privileges take one or three bytes; next can only bound a range, so two is ruled out here. The
  // token test must come first, as it proves that privileges holds a value.
  if (!token || !fields.done() || privileges->size() == 2) {
    return ResponseApdu::status(sw::kWrongData);
  }

  const auto file = std::find_if(load_files_.begin(), load_files_.end(),
                                 [&](const LoadFile& f) { return f.aid == *file_aid; });
  // The end test guards the access to file->modules.
  if (file == load_files_.end() ||
      std::find(file->modules.begin(), file->modules.end(), *module_aid) == file->modules.end()) {
    return ResponseApdu::status(sw::kReferencedDataNotFound);
  }
  // Entry 0 is compared as well, so the card manager's own AID counts as taken.
  if (std::any_of(applications_.begin(), applications_.end(),
                  [&](const auto& app) { return app->aid() == *instance_aid; })) {
    return ResponseApdu::status(sw::kConditionsNotSatisfied);  // the AID is taken
  }
  if (config_.install_refusal) return ResponseApdu::status(*config_.install_refusal);
  auto instance = file->make_instance(*module_aid, *instance_aid);
  // make_instance may return null or an instance with a different AID; accepting the latter would
  // bypass the uniqueness check above.
  if (!instance || instance->aid() != *instance_aid) {
    return ResponseApdu::status(sw::kNoPreciseDiagnosis);
  }
  // Appending keeps existing indices valid, and the new instance is not selected until a SELECT
  // names it.
  applications_.push_back(std::move(instance));
  return done_answer(command);
}

}  // namespace vfob
