// A stream the command line writes from its reader threads while a test reads it: the text
// so far, and a wait until it holds what the test waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace vx::cli::testing {

class SharedText {
 public:
  SharedText() : stream_(&buffer_) {}
  std::ostream& stream() { return stream_; }

  [[nodiscard]] std::string text() const {
    const std::lock_guard lock(buffer_.mutex);
    return buffer_.text;
  }
  // True once `ready(text)` holds; false when `timeout` passed first.
  bool wait_until(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout) {
    std::unique_lock lock(buffer_.mutex);
    return buffer_.changed.wait_for(lock, timeout, [&] { return ready(buffer_.text); });
  }

 private:
  struct Buffer final : std::streambuf {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string text;

    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      const char byte = traits_type::to_char_type(c);
      return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
      {
        const std::lock_guard lock(mutex);
        text.append(data, static_cast<std::size_t>(size));
      }
      changed.notify_all();
      return size;
    }
  };
  Buffer buffer_;
  std::ostream stream_;
};

// Whole lines of `text` that contain `part`.
inline std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    if (text.substr(start, end - start).find(part) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace vx::cli::testing
