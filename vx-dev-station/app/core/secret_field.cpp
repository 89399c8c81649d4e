#include "core/secret_field.hpp"

#include <openssl/crypto.h>

namespace vx::app {

SecretField::SecretField() { text_.reserve(kBuffer); }

SecretField::~SecretField() { forget(); }

void SecretField::forget() {
  // Growing to the capacity zeroes what lies past the text; then everything is cleansed.
  text_.resize(text_.capacity());
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
  forgotten_ = true;
}

}  // namespace vx::app
