/*
 * Gets secrets from the environment or from a person at the terminal. The passphrase and token PIN
 * functions try the environment first and fall back to a shared terminal reader, which turns echo
 * off, reads one line and restores the saved settings. The third function asks the terminal
 * directly. Failures come back as message text for the caller to show.
 */
#include "vx/cli/passphrase.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "vx/base/unique_fd.hpp"
#include "vx/scp03/token_keys.hpp"

namespace vx::cli {
namespace {

// What the terminal is asked for: its prompt, its name in messages and what to do without a
// terminal.
struct SecretAsked {
  std::string prompt;
  std::string_view name;
  std::string no_terminal;
};

std::string set_variable(std::string_view name, std::string_view variable) {
  return fmt::format("no {}: set {} or run on a terminal", name, variable);
}

class Terminal {
 public:
  // Opens the controlling terminal itself, so prompts and typing work with stdin and stdout
  // redirected.
  Terminal() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A partial write goes round again with the rest, and an interrupted one is retried. Other
    // failures end it quietly: a lost prompt does not stop the read.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::expected<SecretBytes, std::string> read_from_terminal(const SecretAsked& asked) {
  const Terminal tty;
  if (tty.fd() < 0) return std::unexpected(asked.no_terminal);
  termios saved{};
  if (::tcgetattr(tty.fd(), &saved) != 0) {
    return std::unexpected("terminal: " + std::system_category().message(errno));
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Canonical mode leaves line editing, such as backspace, to the terminal, so the read sees only
  // the finished line.
  quiet.c_lflag |= ICANON;
  write_all(tty.fd(), asked.prompt);
  if (::tcsetattr(tty.fd(), TCSAFLUSH, &quiet) != 0) {
    return std::unexpected("terminal: " + std::system_category().message(errno));
  }
  // Room for 1023 characters and their line end. If 1024 bytes arrive without one, the loop stops
  // with `ended` still false and the input is refused as too long.
  SecretBytes line(1024);
  std::size_t length = 0;
  int error = 0;
  bool ended = false;
  while (!ended && length < line.size()) {
    char c = 0;
    const ssize_t n = ::read(tty.fd(), &c, 1);
    if (n < 0) error = errno;  // also Ctrl-C (EINTR): give the terminal back and stop
    if (n <= 0 || c == '\n' || c == '\r') {
      ended = true;
    } else {
      line[length++] = static_cast<std::uint8_t>(c);
    }
  }
  ::tcsetattr(tty.fd(), TCSAFLUSH, &saved);
  // The typed line end was not echoed, so the cursor is moved on here. `error` was saved earlier
  // because the restore and this write may change errno.
  write_all(tty.fd(), "\n");
  if (error != 0) return std::unexpected("terminal: " + std::system_category().message(error));
  if (!ended) return std::unexpected(fmt::format("{} longer than {} characters", asked.name, line.size() - 1));
  return SecretBytes(line.view().first(length));
}

}  // namespace

std::expected<SecretBytes, std::string> passphrase_from_environment_or_terminal() {
  if (char* value = std::getenv(kPassphraseVariable); value != nullptr) {
    // `value` points into the environment itself, so the bytes are copied out before they are
    // wiped. A variable set to nothing counts as an empty passphrase and brings no prompt; a
    // second call no longer finds the variable.
    const std::size_t length = std::strlen(value);
    SecretBytes passphrase(ByteView(reinterpret_cast<const std::uint8_t*>(value), length));
    // Not left in this process's environment, nor handed down to programs it starts.
    OPENSSL_cleanse(value, length);
    ::unsetenv(kPassphraseVariable);
    return passphrase;
  }
  return read_from_terminal({"Key passphrase: ", "key passphrase", set_variable("key passphrase", kPassphraseVariable)});
}

std::expected<SecretBytes, std::string> token_pin_from_environment_or_terminal(std::string_view token) {
  if (auto pin = scp03::token_pin_from_environment(); pin) return pin;
  return read_from_terminal(
      {fmt::format("PIN of token {}: ", token), "token PIN", set_variable("token PIN", scp03::kTokenPinVariable)});
}

std::expected<SecretBytes, std::string> secret_line_from_terminal(std::string_view prompt, std::string_view name) {
  return read_from_terminal({std::string(prompt), name, fmt::format("no {}: not run on a terminal", name)});
}

}  // namespace vx::cli
