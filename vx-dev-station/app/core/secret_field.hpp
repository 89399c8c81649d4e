// The text of a secret field in the window (the key passphrase): never shown, logged or saved.
// Its buffer is reserved up front so that typing does not leave copies in freed memory;
// forgetting it wipes the whole buffer and has the field wipe the toolkit's copies as well.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace vx::app {

class SecretField {
 public:
  static constexpr std::size_t kBuffer = 256;

  SecretField();
  ~SecretField();
  SecretField(const SecretField&) = delete;
  SecretField& operator=(const SecretField&) = delete;

  // The text as typed; the field edits it in place.
  [[nodiscard]] std::string& text() { return text_; }
  [[nodiscard]] const std::string& text() const { return text_; }

  // Wipes the text, its whole buffer (characters erased while typing included). The field may
  // still be the one being edited: when next drawn it wipes its own copies and lets go.
  void forget();

  // For the field, before it is drawn: whether the text was forgotten since it last asked.
  [[nodiscard]] bool take_forgotten() { return std::exchange(forgotten_, false); }

 private:
  std::string text_;
  bool forgotten_ = false;
};

}  // namespace vx::app
