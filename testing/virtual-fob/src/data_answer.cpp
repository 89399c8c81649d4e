/*
 * Answers with the data, or with 6C and the data length, so that the reader can repeat the
 * command.
 */
#include "data_answer.hpp"

#include "vfob/status_words.hpp"

namespace vfob {

ResponseApdu answer_data(std::vector<std::uint8_t> data, const CommandApdu& command) {
  if (command.ne && !command.ne_is_maximum() && *command.ne < data.size()) {
    return ResponseApdu::status(
        static_cast<std::uint16_t>(sw::kWrongLeBase | (data.size() & 0xFF)));
  }
  return {std::move(data), sw::kSuccess};
}

}  // namespace vfob
