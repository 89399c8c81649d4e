// Closing the window: the close button (or a first Ctrl-C / SIGTERM) closes at once unless a
// fob is being written; then the operator is asked first. Once it closes, the station's work
// winds down: the stop word (no new fob, no further attempt), a PIN still asked for
// cancelled, the card threads stopped, the key server connection let go, and a bounded wait
// for the workers. Workers still running after that are abandoned: the process then ends
// without running the destructors of what they use, and the journal marks their operation
// interrupted at the next start.
#pragma once

#include <chrono>
#include <string_view>

namespace vx::station {
class CardWork;
}

namespace vx::app {

struct StationApp;

inline constexpr std::string_view kCloseWhileWriting = "A fob is being written. Close anyway?";
inline constexpr std::chrono::milliseconds kWindDownLimit{2000};

struct ClosingState {
  bool asking = false;  // the question above is on screen
  bool closing = false;  // the window ends after this frame
};

// The window was asked to close (its close button, or a signal).
void request_close(StationApp& app);
// A second request, or the operator's "Close anyway": closes without asking.
void close_anyway(StationApp& app);
// The operator kept the window open.
void keep_open(StationApp& app);
// Each frame: while the question is up and the fob's operation has ended meanwhile, there
// is nothing left to abandon, and the window closes as it was asked to.
void follow_close_prompt(StationApp& app);

// Winds the station's work down (see above); true when every worker and the token keeper
// ended within `limit`, so the process may end the ordinary way.
[[nodiscard]] bool wind_down(StationApp& app, std::chrono::milliseconds limit = kWindDownLimit);

}  // namespace vx::app
